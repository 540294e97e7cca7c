#!/usr/bin/env node
// Starts the prebuilt static server for this machine in the current directory,
// so that it serves ./dist on port 3000 exactly as the binary does.
'use strict';
const path = require('path');
const { constants } = require('os');
const { spawn } = require('child_process');

// "process.platform process.arch" -> folder of binaries/ holding its server.
const builds = { 'linux x64': 'linux-x64', 'linux arm64': 'linux-arm64' };
const machine = `${process.platform} ${process.arch}`;

if (!(machine in builds)) {
  console.error(`site-server: no build for ${machine}; this package has builds for ` +
    `${Object.keys(builds).join(' and ')} only`);
  process.exit(1);
}

const binary = path.join(__dirname, '..', 'binaries', builds[machine], 'site-server');
const server = spawn(binary, process.argv.slice(2), { stdio: 'inherit' });

// The server ends on SIGTERM and SIGINT. Pass them on and stay until it has
// gone, so that a stopped launcher never leaves a server holding the port.
const forward = (signal) => server.kill(signal);
const forwarded = ['SIGTERM', 'SIGINT'];
for (const signal of forwarded) process.on(signal, forward);

server.on('error', (error) => {
  console.error(`site-server: cannot start ${binary}: ${error.message}`);
  process.exit(1);
});

server.on('exit', (code, signal) => {
  if (signal === null) process.exit(code);
  // End by the same signal, so that whoever started us sees what the server saw.
  for (const each of forwarded) process.removeListener(each, forward);
  process.kill(process.pid, signal);
  // Still here when the signal is ignored (SIGINT in a background job): the shell's code for it.
  process.exit(128 + constants.signals[signal]);
});
