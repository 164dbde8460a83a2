#!/usr/bin/python3
"""Draws the page's icons and images into web/ (run once; the results are committed).

Needs Debian's python3-pil. Every image is drawn at four times its size and scaled down, so edges stay smooth.
"""
import io
import pathlib
import shutil

from PIL import Image, ImageDraw, ImageFilter

WEB = pathlib.Path(__file__).resolve().parent.parent
INDIGO = (79, 70, 229)
TEAL = (20, 184, 166)
NIGHT = (11, 16, 38)


def gradient(size, top_left, bottom_right):
    """A diagonal two-colour gradient."""
    w, h = size
    small = Image.new("RGB", (2, 2))
    small.putpixel((0, 0), top_left)
    small.putpixel((1, 1), bottom_right)
    mid = tuple((a + b) // 2 for a, b in zip(top_left, bottom_right))
    small.putpixel((1, 0), mid)
    small.putpixel((0, 1), mid)
    return small.resize((w, h), Image.BILINEAR)


def mark(size, plate=True):
    """The Velkora mark: a rounded plate with a white V and a spark above its right arm."""
    s = size * 4
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    if plate:
        mask = Image.new("L", (s, s), 0)
        ImageDraw.Draw(mask).rounded_rectangle((0, 0, s - 1, s - 1), radius=s * 0.23, fill=255)
        img.paste(gradient((s, s), INDIGO, TEAL), (0, 0), mask)
    d = ImageDraw.Draw(img)
    white = (255, 255, 255, 255)
    width = round(s * 0.11)
    d.line([(s * 0.27, s * 0.30), (s * 0.50, s * 0.74), (s * 0.73, s * 0.30)], fill=white, width=width, joint="curve")
    for x, y in ((s * 0.27, s * 0.30), (s * 0.50, s * 0.74), (s * 0.73, s * 0.30)):
        r = width / 2
        d.ellipse((x - r, y - r, x + r, y + r), fill=white)
    r = s * 0.06
    d.ellipse((s * 0.77 - r, s * 0.17 - r, s * 0.77 + r, s * 0.17 + r), fill=(255, 255, 255, 230))
    return img.resize((size, size), Image.LANCZOS)


def cloud(size):
    """A white cloud on a soft teal disc."""
    s = size * 4
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse((0, 0, s - 1, s - 1), fill=TEAL + (255,))
    white = (255, 255, 255, 255)
    d.ellipse((s * 0.20, s * 0.42, s * 0.46, s * 0.68), fill=white)
    d.ellipse((s * 0.33, s * 0.28, s * 0.67, s * 0.62), fill=white)
    d.ellipse((s * 0.54, s * 0.40, s * 0.80, s * 0.66), fill=white)
    d.rectangle((s * 0.33, s * 0.50, s * 0.67, s * 0.68), fill=white)
    return img.resize((size, size), Image.LANCZOS)


def background(size, glow_a, glow_b):
    """A night-blue backdrop with two blurred glows."""
    w, h = size
    img = Image.new("RGB", size, NIGHT)
    glow = Image.new("RGB", size, (0, 0, 0))
    d = ImageDraw.Draw(glow)
    d.ellipse((-w * 0.2, -h * 0.3, w * 0.55, h * 0.55), fill=glow_a)
    d.ellipse((w * 0.5, h * 0.45, w * 1.25, h * 1.35), fill=glow_b)
    glow = glow.filter(ImageFilter.GaussianBlur(min(w, h) * 0.18))
    return Image.blend(img, Image.eval(glow, lambda v: v), 0.55)


def save(img, name, **options):
    path = WEB / name
    path.parent.mkdir(parents=True, exist_ok=True)
    buf = io.BytesIO()
    img.save(buf, **options)
    path.write_bytes(buf.getvalue())


def main():
    for n in (16, 32, 48):
        save(mark(n), f"favicon-{n}x{n}.png", format="PNG", optimize=True)
    mark(256).save(WEB / "favicon.ico", format="ICO", sizes=[(16, 16), (32, 32), (48, 48)])
    for n in (192, 512):
        save(mark(n), f"android-chrome-{n}x{n}.png", format="PNG", optimize=True)
    save(cloud(96), "cloud-icon.png", format="PNG", optimize=True)
    save(mark(512), "velkora-os-logo.png", format="PNG", optimize=True)
    save(background((1280, 800), (67, 56, 202), (13, 148, 136)), "bg.png", format="PNG", optimize=True)
    save(background((1280, 800), (30, 27, 75), (17, 94, 89)), "bg-night.png", format="PNG", optimize=True)
    shutil.copyfile(WEB / "bg.png", WEB / "assets/bg-7a158861.png")
    dark = mark(256, plate=False)
    plate = Image.new("RGBA", dark.size, NIGHT + (255,))
    plate.alpha_composite(dark)
    save(plate, "assets/logo-dark-8060cbbc.png", format="PNG", optimize=True)


if __name__ == "__main__":
    main()
