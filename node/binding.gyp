# SPDX-License-Identifier: Apache-2.0
{
  "variables": {
    "zel_include%": "",
    "zel_lib%": "",
    "zel_texts%": "0"
  },
  "targets": [
    {
      "target_name": "zel",
      "sources": ["src/addon.cc"],
      "include_dirs": [
        "<!(node -p \"require('node-addon-api').include_dir\")",
        "<(zel_include)"
      ],
      "defines": ["NAPI_VERSION=9", "NAPI_DISABLE_CPP_EXCEPTIONS", "NODE_ADDON_API_DISABLE_DEPRECATED",
                  "ZEL_NODE_HAVE_TEXTS=<(zel_texts)"],
      "cflags_cc": ["-std=c++17", "-Wall", "-Wextra"],
      "libraries": ["-L<(zel_lib)", "-lzel"]
    },
    {
      "target_name": "zel_loader",
      "sources": ["src/loader.cc"],
      "defines": ["NAPI_VERSION=9"],
      "cflags_cc": ["-std=c++17", "-Wall", "-Wextra"],
      "libraries": ["-ldl"]
    }
  ]
}
