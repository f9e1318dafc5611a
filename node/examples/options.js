// SPDX-License-Identifier: Apache-2.0
'use strict';
// The command line every example shares.
const { parseArgs } = require('node:util');

function options(defaults, extra = {}) {
  const { values } = parseArgs({
    options: {
      host: { type: 'string', default: 'localhost' },
      port: { type: 'string', default: '6670' },
      user: { type: 'string', default: defaults.user },
      password: { type: 'string', default: defaults.password },
      avatar: { type: 'string' },
      world: { type: 'string', default: 'Harbour' },
      ...extra,
    },
  });
  return { ...values, port: Number(values.port) };
}

module.exports = { options };
