// Demo module: stands in for the real server or node module so the launcher and the tray program
// can be tried without it. Plain node, no packages. It behaves like the real one where the
// programs can see it: coloured log lines with level words, status lines on standard output,
// the config file written on first start, a web page on webUIPort (server), and a clean exit on
// SIGTERM or SIGINT.
//
// Layout (production): <ExeDir>/srcug/main.js, configs in <RootDataPath>/configs where
// RootDataPath is $rootDataPath or the parent of ExeDir. The module name comes from module.json,
// written beside this file when the demo installation is assembled.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const exeDir = path.dirname(__dirname);
const appsDir = path.dirname(exeDir);

function readModuleName() {
  try {
    const name = JSON.parse(fs.readFileSync(path.join(__dirname, 'module.json'), 'utf8')).moduleName;
    if (typeof name === 'string' && /^[A-Za-z0-9_]+$/.test(name)) return name;
  } catch (e) {
    // No module.json: run as the node module.
  }
  return 'Keldo_Node';
}

const moduleName = readModuleName();
const isServer = moduleName === 'Keldo_Server';
const rootDataPath = process.env.rootDataPath || appsDir;
// Plain concatenation, exactly as the launcher forms ConfigsFolder.
const configsFolder = rootDataPath + '/configs';
const configPath = configsFolder + '/' + moduleName + '_Config.json';

const colour = {INFO: '\x1b[32m', WARN: '\x1b[33m', ERROR: '\x1b[31m', DEBUG: '\x1b[36m'};
function log(level, text) {
  const stamp = new Date().toISOString().replace('T', ' ').slice(0, 19);
  process.stdout.write(`${stamp} ${colour[level]}${level}\x1b[0m [${moduleName}] ${text}\n`);
}
function status(fields) {
  process.stdout.write(JSON.stringify(fields) + '\n');
}

function defaultConfig() {
  if (isServer) {
    return {
      serverPort: '8266', webUIPort: '8265', serverIP: '0.0.0.0', serverBindIP: false,
      serverDualStack: false, handbrakePath: '', ffmpegPath: '', mkvpropeditPath: '',
      ccextractorPath: '', openBrowser: true, auth: false,
      authSecretKey: crypto.randomBytes(32).toString('hex'), maxLogSizeMB: 10,
      cronPluginUpdate: '', logLevel: 'info', allowCors: false,
    };
  }
  return {
    nodeName: 'demo-node', serverURL: 'http://127.0.0.1:8266', apiKey: '', nodeType: 'mapped',
    pathTranslators: [{server: '', node: ''}], handbrakePath: '', ffmpegPath: '',
    mkvpropeditPath: '', unmappedNodeCache: '', priority: -1, maxLogSizeMB: 10,
    startPaused: false, cronPluginUpdate: '', logLevel: 'info', pollInterval: 2000,
  };
}

// Written once, never overwritten: the user's edits win. Mode 0600 because the file holds
// secrets (apiKey, authSecretKey); 'wx' so two starts racing cannot clobber each other.
function ensureConfig() {
  try {
    fs.mkdirSync(configsFolder, {recursive: true, mode: 0o755});
    fs.writeFileSync(configPath, JSON.stringify(defaultConfig(), null, 2), {flag: 'wx', mode: 0o600});
    log('INFO', `Created config file ${configPath}`);
  } catch (e) {
    if (e.code !== 'EEXIST') log('ERROR', `Could not write config file: ${e.message}`);
  }
}

function readConfig() {
  try {
    const value = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch (e) {
    if (e.code !== 'ENOENT') log('WARN', `Config file unreadable, using defaults: ${e.message}`);
  }
  return {};
}

const timers = [];
let progress = null;  // the running job's progress timer
let server = null;

function startWebUI() {
  const port = Number.parseInt(String(readConfig().webUIPort ?? '8265'), 10);
  if (!(port > 0 && port < 65536)) {
    log('ERROR', 'webUIPort is not a valid port, web UI not started');
    return;
  }
  server = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end('<!doctype html><html><head><title>Keldo demo server</title></head><body>' +
            '<h1>Keldo demo server</h1><p>This page stands in for the module\'s web interface.' +
            '</p></body></html>\n');
  });
  server.on('error', (e) => log('ERROR', `Web UI could not listen on 127.0.0.1:${port}: ${e.message}`));
  // Loopback only: a demo has no business on the network.
  server.listen(port, '127.0.0.1', () => log('INFO', `Web UI listening on http://127.0.0.1:${port}`));
}

const files = ['holiday_2019.mkv', 'concert.mp4', 'series_s01e04.mkv', 'lecture.avi'];
let jobCount = 0;

function runJob() {
  const file = files[jobCount++ % files.length];
  status({isModuleProcessing: true});
  log('INFO', `Job ${jobCount}: transcoding ${file}`);
  let percent = 0;
  progress = setInterval(() => {
    percent += 20;
    if (percent === 60 && jobCount % 2 === 0) log('WARN', `Job ${jobCount}: audio stream 2 has no language tag`);
    if (percent < 100) {
      log('INFO', `Job ${jobCount}: ${percent}%`);
      return;
    }
    clearInterval(progress);
    progress = null;
    if (jobCount % 3 === 0) {
      log('ERROR', `Job ${jobCount}: health check failed for ${file} (demo error)`);
    } else {
      log('INFO', `Job ${jobCount}: done`);
    }
    status({isModuleProcessing: false});
  }, 2000);
}

function shutdown(signal) {
  log('INFO', `Received ${signal}, shutting down`);
  for (const t of [...timers, progress]) clearInterval(t);
  const finish = () => process.exit(0);
  if (server) server.close(finish); else finish();
  // Keep-alive connections must not hold the exit back.
  setTimeout(finish, 500).unref();
}
process.on('SIGTERM', () => shutdown('SIGTERM'));
process.on('SIGINT', () => shutdown('SIGINT'));

log('INFO', `Starting ${moduleName} demo (node ${process.version}, pid ${process.pid})`);
log('INFO', `Config file: ${configPath}`);
if (process.env.executedByTray !== 'true') log('WARN', 'Not started by the launcher or the tray program');
status({isModuleProcessing: false, isConnectedToServer: false});

timers.push(setTimeout(ensureConfig, 2500));
timers.push(setTimeout(() => {
  log('INFO', isServer ? 'Server ready (the demo has no server API, only its web page)' : 'Connected to server');
  status({isConnectedToServer: true});
  if (isServer) startWebUI();
}, 3000));
// A job of 10 s every 20 s, the first one soon after connecting.
timers.push(setTimeout(() => {
  runJob();
  timers.push(setInterval(runJob, 20000));
}, 6000));
timers.push(setInterval(() => log('DEBUG', `Heartbeat, ${jobCount} jobs so far`), 15000));
