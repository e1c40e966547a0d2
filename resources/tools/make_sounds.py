#!/usr/bin/env python3
"""Draws the viewer's short alert sounds as 16-bit mono WAV files.

    resources/tools/make_sounds.py [resources-dir]

Writes into resources/sounds/ (default: the folder above this script):
  alarm.wav      a new alarm event: three rising beeps
  failure.wav    the connection to the server failed: two low beeps
  restored.wav   the connection is back: one falling chirp

Standard library only; output is deterministic.
"""
import math
import os
import struct
import sys
import wave

RATE = 16000


def tone(freq_from, freq_to, seconds, volume=0.5):
    n = int(RATE * seconds)
    out = []
    phase = 0.0
    for i in range(n):
        f = freq_from + (freq_to - freq_from) * i / max(1, n - 1)
        phase += 2 * math.pi * f / RATE
        # 5 ms ramps at both ends, so that no click is heard.
        ramp = min(1.0, i / (RATE * 0.005), (n - 1 - i) / (RATE * 0.005))
        out.append(int(32767 * volume * ramp * math.sin(phase)))
    return out


def silence(seconds):
    return [0] * int(RATE * seconds)


def write(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    folder = os.path.join(base, "sounds")
    os.makedirs(folder, exist_ok=True)
    alarm = tone(880, 880, 0.09) + silence(0.04) + tone(1175, 1175, 0.09) + silence(0.04) + tone(1568, 1568, 0.12)
    failure = tone(330, 330, 0.15) + silence(0.06) + tone(262, 262, 0.2)
    restored = tone(1200, 700, 0.25)
    write(os.path.join(folder, "alarm.wav"), alarm)
    write(os.path.join(folder, "failure.wav"), failure)
    write(os.path.join(folder, "restored.wav"), restored)


if __name__ == "__main__":
    main()
