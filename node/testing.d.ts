// SPDX-License-Identifier: Apache-2.0
// Types of zel/testing: a development server of a test's own.

/** An account of the test server. */
export interface Account {
  name: string;
  password: string;
  admin?: boolean;
  disabled?: boolean;
}

/** A world of the test server, in the shape of the server's configuration file. */
export interface World {
  name: string;
  /** Whether its connections use TLS (needs the development certificates). */
  tls?: boolean;
  owner?: string;
  public?: string[];
  grants?: Record<string, string[]>;
  settings?: Record<string, string>;
  objects?: Array<{ model: string; description?: string; action?: string; x: number; y: number; z: number;
    type?: number; angle?: number }>;
  terrain?: Array<{ tile_x: number; tile_z: number; node_x: number; node_z: number; height: number;
    texture?: number }>;
  [more: string]: unknown;
}

export interface ServerOptions {
  /** Default alice/alice-pw and bob/bob-pw. */
  accounts?: Account[];
  /** Default one plain world, "Test". */
  worlds?: World[];
  /** The development certificates (default ZEL_PKI_DIR). */
  pkiDir?: string;
  /** The server binary (default ZEL_DEVSERVER, else zel-devserver on PATH). */
  devserver?: string;
  /** Milliseconds to wait for it to listen (default 30000). */
  timeout?: number;
}

export interface TestServer {
  host: string;
  /** The universe port. */
  port: number;
  /** The worlds' ports, as the server reports them. */
  worlds: unknown;
  accounts: Array<{ name: string; password: string }>;
  /** The server's recent log. */
  log(): string;
  stop(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}

/** Start a development server in memory on free ports with the accounts and worlds given. */
export function startServer(options?: ServerOptions): Promise<TestServer>;
