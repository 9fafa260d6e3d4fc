// /proc readings shared by the benchmarks.

import { closeSync, openSync, readFileSync, readSync, readdirSync } from 'node:fs';

const PAGE = 4096;

export function children(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export function pssKiB(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
}

// The memory a set of processes holds between them, each physical page counted
// once however many of them map it: what they would cost on a machine of their
// own. PSS also divides a library's pages among every other program on the
// machine that maps them, so on a shared machine it moves with whatever else
// runs (another WebKit program halves our share of WebKit's pages); this does
// not. Answers KiB, or null where the kernel hides page frames (not root).
export function distinctKiB(pids) {
  const frames = new Set();
  let swapped = 0;
  let hidden = true;
  for (const pid of pids) {
    let smaps;
    let fd;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue; // gone meanwhile
    }
    try {
      let first = 0;
      let end = 0;
      for (const line of smaps.split('\n')) {
        const range = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (range) {
          first = parseInt(range[1], 16) / PAGE;
          end = parseInt(range[2], 16) / PAGE;
          continue;
        }
        // Only mappings with pages in memory; the rest is reserved address space.
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (rss === null || Number(rss[1]) === 0) continue;
        const buffer = Buffer.alloc(Math.min(end - first, 65536) * 8);
        for (let page = first; page < end; ) {
          const count = Math.min(end - page, buffer.length / 8);
          const read = readSync(fd, buffer, 0, count * 8, page * 8);
          if (read <= 0) break;
          // Entries are 64 bits: bit 63 present, bit 62 swapped, bits 0-54 the frame.
          const words = new Uint32Array(buffer.buffer, buffer.byteOffset, read / 4);
          for (let i = 0; i < words.length; i += 2) {
            const high = words[i + 1];
            if (high & 0x80000000) {
              const frame = (high & 0x7fffff) * 2 ** 32 + words[i];
              if (frame !== 0) hidden = false;
              frames.add(frame);
            } else if (high & 0x40000000) swapped++;
          }
          page += read / 8;
        }
      }
    } catch {
      // gone meanwhile
    } finally {
      closeSync(fd);
    }
  }
  return hidden ? null : ((frames.size + swapped) * PAGE) / 1024;
}
