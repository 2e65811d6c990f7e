"""The image-processing subset of the local object store: `?x-oss-process=image/...` on a GET.

The actions resize, crop, format, quality and info, alone or chained with `/`, with the syntax,
ranges and refusals that the published API documents, so that pages built against this store
work unchanged against the cloud:
  resize   m (lfit default, mfit, fill, pad, fixed), w, h, l, s in 1..16384, limit 0|1 (1: never
           enlarge), p in 1..1000 (percent), color (pad), the result at most 16384 px a side and
           16,777,216 pixels;
  crop     x, y from the gravity's corner (g: nw default, north, ne, west, center, east, sw,
           south, se), w, h (0 or absent: to the edge; cut at the picture's edge); a start outside
           the picture is refused;
  format   jpg, png, webp, bmp, gif (the source format is kept otherwise);
  quality  q (relative) or Q (absolute), 1..100, for jpg and webp results;
  info     alone: JSON {"FileSize": {"value": "..."}, "Format", "FrameCount", "ImageHeight",
           "ImageWidth"}, every value a string.
Sources: JPG, PNG, BMP, GIF, WebP, TIFF; at most 20 MB, 30,000 px a side, 250 million pixels.

Refusals are (status, code, message, EC) tuples raised as Refusal; the store writes them as its
usual XML <Error> document.
"""

import io
import json
import re

from PIL import Image, ImageOps

MAX_SIDE = 16384
MAX_PIXELS = 4096 * 4096
MAX_SOURCE_BYTES = 20 * 1024 * 1024
MAX_SOURCE_SIDE = 30000
MAX_SOURCE_PIXELS = 250_000_000
Image.MAX_IMAGE_PIXELS = MAX_SOURCE_PIXELS

FORMATS = {"jpg": ("JPEG", "image/jpeg"), "png": ("PNG", "image/png"), "webp": ("WEBP", "image/webp"),
           "bmp": ("BMP", "image/bmp"), "gif": ("GIF", "image/gif")}
SOURCE_FORMATS = {"JPEG": "jpg", "PNG": "png", "WEBP": "webp", "BMP": "bmp", "GIF": "gif", "TIFF": "tiff"}
GRAVITIES = {"nw", "north", "ne", "west", "center", "east", "sw", "south", "se"}
RESIZE_MODES = {"lfit", "mfit", "fill", "pad", "fixed"}
NUMBER = re.compile(r"\d{1,9}", re.ASCII)
COLOR = re.compile(r"[0-9A-Fa-f]{6}", re.ASCII)


class Refusal(Exception):
    def __init__(self, status, code, message, ec=None):
        super().__init__(message)
        self.status, self.code, self.message, self.ec = status, code, message, ec


def invalid(message, ec=None):
    return Refusal(400, "InvalidArgument", message, ec)


# ---------------------------------------------------------------------- parsing

def parse(text):
    """[(action, {name: value})] of an x-oss-process value, checked; raises Refusal."""
    if not text.startswith("image/"):
        raise invalid("The process type is not supported: %s." % text.split("/", 1)[0])
    steps = []
    for segment in text[len("image/"):].split("/"):
        if not segment:
            continue
        action, *args = segment.split(",")
        checker = ACTIONS.get(action)
        if checker is None:
            raise invalid("The image process action %s is not supported." % action, "0040-00000213")
        params = {}
        for arg in args:
            if action == "format" and not params and "_" not in arg:
                params["value"] = arg
                continue
            name, sep, value = arg.partition("_")
            if not sep or name in params:
                raise invalid("The parameter %s of %s is not valid." % (arg, action))
            params[name] = value
        steps.append((action, checker(params)))
    if not steps:
        raise invalid("The image process is empty.")
    if any(a == "info" for a, _ in steps) and len(steps) > 1:
        raise invalid("The info action cannot be combined with other actions.")
    return steps


def number(params, name, low, high, action):
    if name not in params:
        return None
    value = params[name]
    if not NUMBER.fullmatch(value) or not low <= int(value) <= high:
        raise invalid("The value of parameter %s of %s must be between %d and %d." % (name, action, low, high),
                      "0040-00000315" if (action, name) == ("resize", "s") else None)
    return int(value)


def only(params, names, action):
    for name in params:
        if name not in names:
            raise invalid("The parameter %s is not supported by %s." % (name, action))


def check_resize(params):
    only(params, {"m", "w", "h", "l", "s", "limit", "p", "color"}, "resize")
    mode = params.get("m", "lfit")
    if mode not in RESIZE_MODES:
        raise invalid("The value of parameter m of resize is not valid: %s." % mode, "0040-00000311")
    if "w" in params and "h" in params and params["w"] == "0" and params["h"] == "0":
        raise invalid("The width and height of resize must not both be 0.", "0040-00000321")
    out = {"m": mode}
    for name in ("w", "h", "l", "s"):
        out[name] = number(params, name, 1, MAX_SIDE, "resize")
    out["p"] = number(params, "p", 1, 1000, "resize")
    limit = params.get("limit", "1")
    if limit not in ("0", "1"):
        raise invalid("The value of parameter limit of resize must be 0 or 1.")
    out["limit"] = limit == "1"
    color = params.get("color", "FFFFFF")
    if not COLOR.fullmatch(color):
        raise invalid("The value of parameter color of resize is not valid: %s." % color)
    out["color"] = color.upper()
    if not any(out[n] for n in ("w", "h", "l", "s", "p")):
        raise Refusal(400, "MissingArgument", "The resize action needs w, h, l, s or p.")
    return out


def check_crop(params):
    only(params, {"x", "y", "w", "h", "g"}, "crop")
    out = {n: number(params, n, 0, MAX_SOURCE_SIDE, "crop") or 0 for n in ("x", "y", "w", "h")}
    gravity = params.get("g", "nw")
    if gravity not in GRAVITIES:
        raise invalid("The value of parameter g of crop is not valid: %s." % gravity)
    out["g"] = gravity
    return out


def check_format(params):
    value = params.get("value")
    if set(params) != {"value"}:
        raise invalid("The format action needs one format.", "0040-00000207")
    if value not in FORMATS:
        raise invalid("The format %s is not supported." % value, "0040-00000206")
    return {"value": value}


def check_quality(params):
    only(params, {"q", "Q"}, "quality")
    if len(params) != 1:
        raise invalid("The quality action needs exactly one of q and Q.")
    name = next(iter(params))
    return {name: number(params, name, 1, 100, "quality")}


def check_info(params):
    if params:
        raise invalid("The info action takes no parameters.")
    return {}


ACTIONS = {"resize": check_resize, "crop": check_crop, "format": check_format, "quality": check_quality,
           "info": check_info}


def normalized(steps):
    """One spelling per meaning: the rendition cache's key."""
    return "/".join(action + "".join(",%s_%s" % (k, v) for k, v in sorted(p.items()) if v is not None)
                    for action, p in steps)


# ---------------------------------------------------------------------- rendering

def open_source(data):
    if len(data) > MAX_SOURCE_BYTES:
        raise Refusal(400, "ImageTooLarge", "The source image is larger than 20 MB.", "0040-00000009")
    try:
        picture = Image.open(io.BytesIO(data))
        fmt = SOURCE_FORMATS.get(picture.format)
        width, height = picture.size
    except (OSError, ValueError, Image.DecompressionBombError):
        fmt = None
    if fmt is None:
        raise Refusal(400, "BadRequest", "The image format is not supported.", "0040-00000005")
    if max(width, height) > MAX_SOURCE_SIDE or width * height > MAX_SOURCE_PIXELS:
        raise Refusal(400, "ImageTooLarge", "The source image exceeds 30000 px a side or 250 million pixels.",
                      "0040-00000009")
    return picture, fmt


def target_size(src, p):
    """The resized width and height, or None when the source is kept as it is (limit)."""
    sw, sh = src
    w, h, l, s, pct = p["w"], p["h"], p["l"], p["s"], p["p"]
    if pct and not (w or h or l or s):
        return max(1, round(sw * pct / 100)), max(1, round(sh * pct / 100))
    if pct:
        w, h = w and w * pct // 100, h and h * pct // 100
    if not (w or h):
        # l and s name the long and short side of the source.
        w, h = (l, s) if sw >= sh else (s, l)
    mode = p["m"]
    if mode == "fixed":
        tw = w or round(sw * h / sh)
        th = h or round(sh * w / sw)
    else:
        ratios = [r for r in (w and w / sw, h and h / sh) if r]
        scale = min(ratios) if mode in ("lfit", "pad") or len(ratios) == 1 else max(ratios)
        tw, th = max(1, round(sw * scale)), max(1, round(sh * scale))
        if mode in ("fill", "pad") and w and h:
            tw, th = w, h
    if p["limit"] and (tw > sw or th > sh):
        return None
    if max(tw, th) > MAX_SIDE or tw * th > MAX_PIXELS:
        raise Refusal(400, "BadRequest", "The resized image exceeds 16384 px a side or 16777216 pixels.",
                      "0040-00000007")
    return tw, th


def resize(picture, p, size=False):
    if size is False:
        size = target_size(picture.size, p)
    if size is None:
        return picture
    sw, sh = picture.size
    tw, th = size
    mode = p["m"]
    if mode == "fill" and p["w"] and p["h"]:
        return ImageOps.fit(picture, (tw, th), Image.LANCZOS)
    if mode == "pad" and p["w"] and p["h"]:
        scale = min(tw / sw, th / sh)
        inner = picture.resize((max(1, round(sw * scale)), max(1, round(sh * scale))), Image.LANCZOS)
        colour = tuple(int(p["color"][i:i + 2], 16) for i in (0, 2, 4))
        base = Image.new("RGBA" if inner.mode == "RGBA" else "RGB", (tw, th), colour)
        base.paste(inner, ((tw - inner.width) // 2, (th - inner.height) // 2))
        return base
    return picture.resize((tw, th), Image.LANCZOS)


def crop(picture, p):
    sw, sh = picture.size
    w, h = p["w"] or sw, p["h"] or sh
    w, h = min(w, sw), min(h, sh)
    origin = {"nw": (0, 0), "north": (sw // 2 - w // 2, 0), "ne": (sw - w, 0),
              "west": (0, sh // 2 - h // 2), "center": (sw // 2 - w // 2, sh // 2 - h // 2),
              "east": (sw - w, sh // 2 - h // 2), "sw": (0, sh - h), "south": (sw // 2 - w // 2, sh - h),
              "se": (sw - w, sh - h)}[p["g"]]
    x, y = origin[0] + p["x"], origin[1] + p["y"]
    if x >= sw or y >= sh:
        raise Refusal(400, "BadRequest", "Advance cut's position is out of image.")
    return picture.crop((x, y, min(sw, x + w), min(sh, y + h)))


def encode(picture, fmt, quality):
    pil_format, content_type = FORMATS[fmt]
    if fmt == "jpg" and picture.mode not in ("RGB", "L"):
        picture = picture.convert("RGB")
    elif fmt == "bmp" and picture.mode not in ("RGB", "L", "1", "P"):
        picture = picture.convert("RGB")
    elif fmt in ("png", "webp") and picture.mode not in ("RGB", "RGBA", "L", "LA", "P"):
        picture = picture.convert("RGBA")
    elif fmt == "gif" and picture.mode != "P":
        picture = picture.convert("RGB").quantize(256)
    out = io.BytesIO()
    options = {}
    if fmt in ("jpg", "webp"):
        options["quality"] = quality
    picture.save(out, pil_format, **options)
    return out.getvalue(), content_type


def render(data, steps):
    """(body, content type) of the processed picture; raises Refusal."""
    picture, fmt = open_source(data)
    if steps[0][0] == "info":
        return json.dumps({"FileSize": {"value": str(len(data))}, "Format": {"value": fmt},
                           "FrameCount": {"value": str(getattr(picture, "n_frames", 1))},
                           "ImageHeight": {"value": str(picture.height)},
                           "ImageWidth": {"value": str(picture.width)}}).encode(), "application/json"
    # A JPEG that is first made smaller is decoded straight at the smallest scale its blocks
    # allow (1/2, 1/4 or 1/8) that still covers the result: a 4,000-pixel photograph asked for at
    # 256 is read at 500 pixels, several times faster than at 4,000. The result's size is reckoned
    # from the original, so it is the same either way.
    first = None
    if steps[0][0] == "resize" and picture.format == "JPEG" and not steps[0][1]["p"]:
        first = target_size(picture.size, steps[0][1])
        if first is not None:
            picture.draft(picture.mode, first)
    picture.load()
    out_format = fmt if fmt in FORMATS else "jpg"
    # A JPEG's own quality is not recorded; 90 stands for it when q scales it.
    quality = 90
    for i, (action, p) in enumerate(steps):
        if action == "resize":
            picture = resize(picture, p, first if i == 0 and first is not None else False)
        elif action == "crop":
            picture = crop(picture, p)
        elif action == "format":
            out_format = p["value"]
        elif action == "quality":
            quality = p["Q"] if "Q" in p else max(1, p["q"] * 90 // 100 if out_format == "jpg" else p["q"])
    return encode(picture, out_format, quality)
