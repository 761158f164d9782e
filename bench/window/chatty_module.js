// Bench module: writes its config file, fills the tray's window log at once (5000 coloured lines
// with level words), then stays quiet, as an idle worker after a busy start.
'use strict';
const fs = require('fs');
const path = require('path');

const configsFolder = (process.env.rootDataPath || path.dirname(path.dirname(__dirname))) +
    '/configs';
fs.mkdirSync(configsFolder, {recursive: true});
fs.writeFileSync(configsFolder + '/Keldo_Node_Config.json',
                 JSON.stringify({nodeName: 'bench', priority: -1}, null, 2));
const levels = ['\x1b[32mINFO\x1b[0m', '\x1b[33mWARN\x1b[0m', '\x1b[31mERROR\x1b[0m', 'DEBUG'];
let out = '';
for (let i = 0; i < 5000; i++) {
  out += `2024-05-01 12:00:00 ${levels[i % 4]} [Keldo_Node] job ${i} segment 42 of 118, fps 61.4\n`;
}
process.stdout.write(out);
const keep = setInterval(() => {}, 1 << 30);
process.on('SIGTERM', () => { clearInterval(keep); process.exit(0); });
