"""Feeds a PulseAudio pipe source as a microphone does: 16-bit mono PCM at
real-time pace, silence unless a tone was asked for on standard input
("<frequency> <seconds>" a line, played from the next sample on). The pipe is
written without blocking and kept small: samples nobody reads are lost, as a
real microphone's are, instead of piling up and reaching the recorder late.

    python3 tone_feeder.py RATE FIFO
"""

import fcntl
import math
import os
import struct
import sys
import threading
import time

F_SETPIPE_SZ = 1031


def main():
    rate, fifo = int(sys.argv[1]), sys.argv[2]
    out = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    fcntl.fcntl(out, F_SETPIPE_SZ, 4096)
    lock = threading.Lock()
    tones = []
    state = {"written": 0}

    def listen():
        for line in sys.stdin:
            frequency, seconds = line.split()
            with lock:
                start = state["written"]
                tones.append((start, start + round(float(seconds) * rate), float(frequency)))

    threading.Thread(target=listen, daemon=True).start()
    lead = rate // 100
    started = time.monotonic()
    while True:
        due = int((time.monotonic() - started) * rate) + lead
        with lock:
            written = state["written"]
            if due > written:
                pcm = bytearray((due - written) * 2)
                for begin, end, frequency in tones:
                    for n in range(max(begin, written), min(end, due)):
                        value = 0.3 * math.sin(2 * math.pi * frequency * (n - begin) / rate)
                        old = struct.unpack_from("<h", pcm, (n - written) * 2)[0] / 32767
                        struct.pack_into("<h", pcm, (n - written) * 2, int(max(-1.0, min(1.0, old + value)) * 32767))
                try:
                    os.write(out, pcm)
                except BlockingIOError:
                    pass  # nobody reads: these samples are gone
                state["written"] = due
                tones[:] = [tone for tone in tones if tone[1] > due]
        time.sleep(0.005)


if __name__ == "__main__":
    main()
