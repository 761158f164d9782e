// A small node module for the window's end-to-end test: writes its config file, prints a few
// log lines with level words in terminal colours, reports that it is connected, and stays up
// until it is told to stop.
'use strict';
const fs = require('fs');
const path = require('path');

const appsDir = path.dirname(path.dirname(__dirname));
const configsFolder = (process.env.rootDataPath || appsDir) + '/configs';
fs.mkdirSync(configsFolder, {recursive: true});
fs.writeFileSync(configsFolder + '/Keldo_Node_Config.json', JSON.stringify({
  nodeName: 'render-02', serverURL: 'http://127.0.0.1:8266', apiKey: 'k3y-0123456789',
  nodeType: 'mapped', pathTranslators: [{server: '/media', node: '/mnt/media'}],
  handbrakePath: '', ffmpegPath: '', priority: -1, maxLogSizeMB: 10, startPaused: false,
}, null, 2));

const lines = [
  '\x1b[32mINFO\x1b[0m Node render-02 starting',
  '\x1b[32mINFO\x1b[0m Connected to server at http://127.0.0.1:8266',
  '\x1b[33mWARN\x1b[0m ffmpeg path not set, using the bundled one',
  '\x1b[31mERROR\x1b[0m Job 17 failed: input file is missing',
  '\x1b[32mINFO\x1b[0m Job 18 transcoding, 42% done',
];
for (let i = 0; i < 6; i++) for (const line of lines) process.stdout.write(line + '\n');
process.stdout.write(JSON.stringify({isConnectedToServer: true}) + '\n');
const keep = setInterval(() => {}, 1000);
process.on('SIGTERM', () => { clearInterval(keep); process.exit(0); });
