#!/usr/bin/env python3
"""Draws the viewer's PTZ pad pictures, its pad description and the picture
shown when a camera sends none.

    resources/tools/make_images.py [resources-dir]

Writes into resources/ (default: the folder above this script):
  ptz_control.xml                 the pad's touch areas (one "button" each)
  images/ptz_control.png          the idle pad
  images/ptz_control_<name>.png   the pad with button <name> pressed
  images/no-video.jpg             the stand-in for a missing picture
  images/ptz.png, speaker.png, speaker_disabled.png, calendar.png
                                  the video screen's toolbar icons

The pad's geometry lives only here: the pictures and the touch areas are
drawn from the same table, so they always match. Needs Pillow
(Debian: python3-pil). Output is deterministic.
"""
import math
import os
import sys

from PIL import Image, ImageDraw

PAD_W, PAD_H = 460, 200
CELL = 64
ORIGIN = (20, 4)
# name -> (x, y, w, h) in the panel's coordinates (before the phone offset).
BUTTONS = {}
_GRID = [["move=upleft", "move=up", "move=upright"],
         ["move=left", None, "move=right"],
         ["move=downleft", "move=down", "move=downright"]]
for row, names in enumerate(_GRID):
    for col, name in enumerate(names):
        if name:
            BUTTONS[name] = (ORIGIN[0] + col * CELL, ORIGIN[1] + row * CELL, CELL, CELL)
BUTTONS["zoom=in"] = (230, 4, 64, 94)
BUTTONS["zoom=out"] = (230, 102, 64, 94)

ARROWS = {  # direction of each move, y downwards
    "move=up": (0, -1), "move=down": (0, 1), "move=left": (-1, 0), "move=right": (1, 0),
    "move=upleft": (-1, -1), "move=upright": (1, -1), "move=downleft": (-1, 1), "move=downright": (1, 1),
}

IDLE = (40, 44, 52, 210)
PRESSED = (30, 120, 220, 235)
EDGE = (200, 205, 215, 255)
INK = (245, 245, 245, 255)


def arrow(draw, box, d):
    x, y, w, h = box
    cx, cy = x + w / 2, y + h / 2
    n = math.hypot(*d)
    ux, uy = d[0] / n, d[1] / n
    px, py = -uy, ux
    tip = (cx + ux * 20, cy + uy * 20)
    base = (cx - ux * 8, cy - uy * 8)
    draw.polygon([tip, (base[0] + px * 14, base[1] + py * 14), (base[0] - px * 14, base[1] - py * 14)], fill=INK)
    tail = (cx - ux * 20, cy - uy * 20)
    draw.line([tail, base], fill=INK, width=6)


def plus_minus(draw, box, plus):
    x, y, w, h = box
    cx, cy = x + w / 2, y + h / 2
    draw.line([(cx - 16, cy), (cx + 16, cy)], fill=INK, width=6)
    if plus:
        draw.line([(cx, cy - 16), (cx, cy + 16)], fill=INK, width=6)


def pad(pressed=None):
    img = Image.new("RGBA", (PAD_W, PAD_H), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    for name, (x, y, w, h) in BUTTONS.items():
        draw.rounded_rectangle([x + 2, y + 2, x + w - 3, y + h - 3], radius=10,
                               fill=PRESSED if name == pressed else IDLE, outline=EDGE, width=2)
        if name in ARROWS:
            arrow(draw, (x, y, w, h), ARROWS[name])
        else:
            plus_minus(draw, (x, y, w, h), name == "zoom=in")
    # The centre of the cross: a dot, no touch area.
    cx, cy = ORIGIN[0] + 1.5 * CELL, ORIGIN[1] + 1.5 * CELL
    draw.ellipse([cx - 10, cy - 10, cx + 10, cy + 10], fill=EDGE)
    return img


def no_video():
    w, h = 320, 240
    img = Image.new("RGB", (w, h), (46, 48, 54))
    draw = ImageDraw.Draw(img)
    # A camera body with a lens, crossed out.
    draw.rounded_rectangle([100, 85, 200, 155], radius=8, outline=(170, 172, 180), width=5)
    draw.polygon([(200, 105), (235, 88), (235, 152), (200, 135)], outline=(170, 172, 180), width=5)
    draw.ellipse([132, 103, 168, 139], outline=(170, 172, 180), width=4)
    draw.line([(90, 175), (245, 65)], fill=(220, 80, 70), width=8)
    return img


ICON = 32
ICON_INK = (240, 240, 240, 255)


def ptz_icon():
    # Four arrowheads around a lens: the camera head turns.
    img = Image.new("RGBA", (ICON, ICON), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    c = ICON / 2
    draw.ellipse([c - 5, c - 5, c + 5, c + 5], outline=ICON_INK, width=2)
    for dx, dy in ((0, -1), (0, 1), (-1, 0), (1, 0)):
        tip = (c + dx * 15, c + dy * 15)
        px, py = -dy, dx
        base = (c + dx * 9, c + dy * 9)
        draw.polygon([tip, (base[0] + px * 5, base[1] + py * 5), (base[0] - px * 5, base[1] - py * 5)],
                     fill=ICON_INK)
    return img


def speaker_icon(enabled):
    img = Image.new("RGBA", (ICON, ICON), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw.polygon([(4, 12), (10, 12), (17, 5), (17, 27), (10, 20), (4, 20)], fill=ICON_INK)
    if enabled:
        draw.arc([12, 9, 24, 23], start=-50, end=50, fill=ICON_INK, width=2)
        draw.arc([12, 4, 30, 28], start=-50, end=50, fill=ICON_INK, width=2)
    else:
        draw.line([(20, 11), (29, 21)], fill=(220, 80, 70, 255), width=3)
        draw.line([(29, 11), (20, 21)], fill=(220, 80, 70, 255), width=3)
    return img


def calendar_icon():
    img = Image.new("RGBA", (ICON, ICON), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw.rounded_rectangle([4, 6, 28, 28], radius=3, outline=ICON_INK, width=2)
    draw.rectangle([4, 6, 28, 11], fill=ICON_INK)
    for x in (10, 22):
        draw.line([(x, 3), (x, 8)], fill=ICON_INK, width=2)
    for row in range(3):
        for col in range(4):
            x, y = 8 + col * 5, 14 + row * 4
            draw.rectangle([x, y, x + 2, y + 2], fill=ICON_INK)
    return img


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    images = os.path.join(out, "images")
    os.makedirs(images, exist_ok=True)
    pad().save(os.path.join(images, "ptz_control.png"), optimize=True)
    for name in BUTTONS:
        pad(name).save(os.path.join(images, "ptz_control_%s.png" % name), optimize=True)
    no_video().save(os.path.join(images, "no-video.jpg"), quality=85)
    ptz_icon().save(os.path.join(images, "ptz.png"), optimize=True)
    speaker_icon(True).save(os.path.join(images, "speaker.png"), optimize=True)
    speaker_icon(False).save(os.path.join(images, "speaker_disabled.png"), optimize=True)
    calendar_icon().save(os.path.join(images, "calendar.png"), optimize=True)
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             "<!-- Touch areas of the PTZ pad, made by tools/make_images.py with its pictures. -->",
             "<ptz>", '  <alpha value="0.8"/>']
    for name, (x, y, w, h) in BUTTONS.items():
        lines.append('  <button name="%s" frame="{{%d, %d}, {%d, %d}}"/>' % (name, x, y, w, h))
    lines.append("</ptz>")
    with open(os.path.join(out, "ptz_control.xml"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
