// A burst of lines the window log must carry whole, once and in order: more lines than the log
// keeps, coloured ones, other scripts, lines of 100 KB and one of 300 KB (longer than one batch
// between the processes), then "burst done"; then quiet.
const lines = [];
for (let i = 0; i < 6000; i++) {
  if (i % 1000 === 500) {
    lines.push(`long ${i} ` + 'L'.repeat(i === 3500 ? 300000 : 100000));
  } else if (i % 3 === 0) {
    lines.push(`\x1b[31mERROR\x1b[0m line ${i} 🎬 Überlänge`);
  } else {
    lines.push(`\x1b[32mINFO\x1b[0m line ${i}`);
  }
}
process.stdout.write(lines.join('\n') + '\nburst done\n');
setInterval(() => {}, 1000);
