"use strict";
// A bot's face from a seed text, its avatar (a head shape and a hue) and a
// pixel size, as an SVG document. Deterministic: the same arguments always
// give the same bytes, whatever ran before in the engine.

// A global var keeps an engine's own encoder and defines one where it has none.
var TextEncoder;
if (typeof TextEncoder === "undefined") {
  TextEncoder = function () {};
  // UTF-8 bytes; a lone surrogate becomes U+FFFD, as the standard encoder does.
  TextEncoder.prototype.encode = function (text) {
    var out = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) {
        out.push(c);
      } else if (c < 0x800) {
        out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      } else if (c < 0x10000) {
        out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      } else {
        out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
    }
    return out;
  };
}

var FACE_SHAPES = ["round", "organic", "boxy", "capsule", "nub", "cloud", "hexagon", "sun", "triangle"];
var FACE_POSITIONS = [0.11, 0.35, 0.54, 0.65, 0.745, 0.825, 0.9325, 0.965, 0.99];
var FACE_HUES = [25, 50, 80, 145, 185, 250, 295, 340];
var SHAPE_TABLE = [
  ["round", 0.22, 1],
  ["organic", 0.48, 0.98],
  ["boxy", 0.6, 0.86],
  ["capsule", 0.7, 1.02],
  ["nub", 0.79, 0.88],
  ["cloud", 0.86, 0.78],
  ["droplet", 0.915, 0.78],
  ["hexagon", 0.95, 1.05],
  ["sun", 0.98, 0.7],
  ["triangle", 1, 1.15],
];

function faceUtf8(text) {
  return Array.prototype.slice.call(new TextEncoder().encode(text));
}

function faceDefaultAvatar(seed) {
  var h = 0;
  for (var ch of seed) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  h = Math.imul((h ^ (h >>> 16)) >>> 0, 73244475) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  return { shape: FACE_SHAPES[h % 9], hue: FACE_HUES[(h >>> 8) % 8] };
}

function faceMix(h, bytes) {
  for (var i = 0; i < bytes.length; i++) {
    h = Math.imul((h ^ bytes[i]) >>> 0, 3432918353) >>> 0;
    h = ((h << 13) | (h >>> 19)) >>> 0;
  }
  return h;
}

function faceFmix(h) {
  h = (h ^ (h >>> 16)) >>> 0;
  h = Math.imul(h, 2246822507) >>> 0;
  h = (h ^ (h >>> 13)) >>> 0;
  h = Math.imul(h, 3266489909) >>> 0;
  return (h ^ (h >>> 16)) >>> 0;
}

// The trait values of a seed: value(k) in [0, 1).
function faceTraits(seed) {
  var normal = seed.normalize("NFC").trim().toLowerCase();
  var seedHash = faceMix((1779033703 ^ normal.length) >>> 0, faceUtf8(normal));
  var salted = faceMix(seedHash, [255]);
  // Kept below 1 by a margin, so that a range's top is never reached.
  function value(k) {
    return Math.min(0.999999, faceFmix(faceMix(salted, faceUtf8(k))) / 4294967296);
  }
  return {
    value: value,
    num: function (k, lo, hi) {
      return lo + value(k) * (hi - lo);
    },
    int: function (k, lo, hi) {
      return lo + Math.floor(value(k) * (hi - lo + 1));
    },
    jitter: function (k, a) {
      return (2 * value(k) - 1) * a;
    },
  };
}

// Colours: OKLCH to linear sRGB, reduced into the gamut, and WCAG contrast.
function faceLinear(l, c, hue) {
  var a = c * Math.cos((hue * Math.PI) / 180);
  var b = c * Math.sin((hue * Math.PI) / 180);
  var l_ = l + 0.3963377774 * a + 0.2158037573 * b;
  var m_ = l - 0.1055613458 * a - 0.0638541728 * b;
  var s_ = l - 0.0894841775 * a - 1.291485548 * b;
  var L = l_ * l_ * l_,
    M = m_ * m_ * m_,
    S = s_ * s_ * s_;
  return [
    4.0767416621 * L - 3.3077115913 * M + 0.2309699292 * S,
    -1.2684380046 * L + 2.6097574011 * M - 0.3413193965 * S,
    -0.0041960863 * L - 0.7034186147 * M + 1.707614701 * S,
  ];
}

function faceInGamut(rgb) {
  for (var i = 0; i < 3; i++) if (rgb[i] < -0.0001 || rgb[i] > 1.0001) return false;
  return true;
}

function faceColour(l, c, hue) {
  var rgb = faceLinear(l, c, hue);
  if (!faceInGamut(rgb)) {
    var lo = 0,
      hi = c;
    for (var step = 0; step < 12; step++) {
      var mid = (lo + hi) / 2;
      if (faceInGamut(faceLinear(l, mid, hue))) lo = mid;
      else hi = mid;
    }
    rgb = faceLinear(l, lo, hue);
  }
  return {
    l: l,
    c: c,
    h: hue,
    rgb: rgb.map(function (v) {
      return Math.min(1, Math.max(0, v));
    }),
  };
}

function faceLuminance(colour) {
  return 0.2126 * colour.rgb[0] + 0.7152 * colour.rgb[1] + 0.0722 * colour.rgb[2];
}

function faceContrast(x, y) {
  var a = faceLuminance(x),
    b = faceLuminance(y);
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

function faceRaise(colour, other, ratio) {
  if (faceContrast(colour, other) >= ratio) return colour;
  var first = colour.l >= other.l ? 1 : -1;
  var ways = [first, -first];
  for (var w = 0; w < 2; w++) {
    for (var i = 1; i <= 60; i++) {
      var l = Math.min(1, Math.max(0, colour.l + ways[w] * 0.02 * i));
      var moved = faceColour(l, colour.c, colour.h);
      if (faceContrast(moved, other) >= ratio) return moved;
      if (l <= 0 || l >= 1) break;
    }
  }
  var black = faceColour(0, 0, colour.h),
    white = faceColour(1, 0, colour.h);
  return faceContrast(white, other) > faceContrast(black, other) ? white : black;
}

function faceHex(colour) {
  var text = "#";
  for (var i = 0; i < 3; i++) {
    var v = colour.rgb[i];
    var encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055;
    var byte = Math.round(encoded * 255);
    text += (byte < 16 ? "0" : "") + byte.toString(16);
  }
  return text;
}

// The head starts from its tone band's lightness and chroma; an avatar's
// tone (0.55) gives the band of 0.73 and 0.135.
var TONE_BANDS = [
  [0.2, 0.86, 0.085],
  [0.36, 0.9, 0.028],
  [0.62, 0.73, 0.135],
  [0.8, 0.62, 0.165],
  [0.93, 0.87, 0.16],
  [1, 0.34, 0.035],
];

function faceBand(tone) {
  for (var i = 0; i < TONE_BANDS.length; i++) if (tone < TONE_BANDS[i][0]) return TONE_BANDS[i];
  return TONE_BANDS[TONE_BANDS.length - 1];
}

function facePalette(hue, tone) {
  var band = faceBand(tone === undefined ? 0.55 : tone);
  var background = faceColour(0.965, 0.01, hue);
  var head = faceRaise(faceColour(band[1], band[2], hue), faceColour(0.145, 0, 0), 1.5);
  var eye = head.l >= 0.5 ? faceColour(0.17, 0.02, hue) : faceColour(0.97, 0.012, hue);
  head = faceRaise(head, background, 1.25);
  eye = faceRaise(eye, head, 4.5);
  return { background: background, head: head, eye: eye };
}

// Numbers as they are written: two decimals, shortest form, no minus zero.
function faceNumber(v) {
  var r = Math.round(v * 100) / 100;
  return r === 0 ? "0" : String(r);
}

function facePoint(p) {
  return faceNumber(p[0]) + " " + faceNumber(p[1]);
}

function faceRotate(cx, cy, x, y, degrees) {
  var a = (degrees * Math.PI) / 180;
  var cos = Math.cos(a),
    sin = Math.sin(a);
  return [cx + x * cos - y * sin, cy + x * sin + y * cos];
}

function faceSuperellipse(cx, cy, rx, ry, n, rotation) {
  var k = Math.min(1, (8 * Math.pow(2, -1 / n) - 4) / 3);
  var p = function (x, y) {
    return facePoint(faceRotate(cx, cy, x, y, rotation));
  };
  return (
    "M" +
    p(rx, 0) +
    "C" +
    p(rx, k * ry) +
    " " +
    p(k * rx, ry) +
    " " +
    p(0, ry) +
    "C" +
    p(-k * rx, ry) +
    " " +
    p(-rx, k * ry) +
    " " +
    p(-rx, 0) +
    "C" +
    p(-rx, -k * ry) +
    " " +
    p(-k * rx, -ry) +
    " " +
    p(0, -ry) +
    "C" +
    p(k * rx, -ry) +
    " " +
    p(rx, -k * ry) +
    " " +
    p(rx, 0) +
    "Z"
  );
}

function faceBlob(cx, cy, rx, ry, radii, rotation) {
  var n = radii.length,
    points = [];
  for (var i = 0; i < n; i++) {
    var a = (rotation * Math.PI) / 180 + (2 * Math.PI * i) / n;
    points.push([cx + Math.cos(a) * radii[i] * rx, cy + Math.sin(a) * radii[i] * ry]);
  }
  var at = function (i) {
    return points[(i + n) % n];
  };
  var d = "M" + facePoint(points[0]);
  for (var j = 0; j < n; j++) {
    var p0 = at(j - 1),
      p1 = at(j),
      p2 = at(j + 1),
      p3 = at(j + 2);
    var c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6];
    var c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6];
    d += "C" + facePoint(c1) + " " + facePoint(c2) + " " + facePoint(p2);
  }
  return d + "Z";
}

function facePolygon(cx, cy, rx, ry, sides, rounding, rotation) {
  var vertices = [];
  for (var i = 0; i < sides; i++) {
    var a = ((rotation - 90 + (360 * i) / sides) * Math.PI) / 180;
    vertices.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
  }
  // Each corner is cut at the rounding fraction of its edges; at one half
  // the cuts meet and no straight part is left.
  var c = rounding <= 0 ? 0 : rounding >= 0.5 ? 0.5 : rounding;
  var toward = function (p, q, t) {
    return [p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t];
  };
  var d = "M" + facePoint(toward(vertices[0], vertices[sides - 1], c));
  for (var j = 0; j < sides; j++) {
    var v = vertices[j],
      next = vertices[(j + 1) % sides];
    d += "Q" + facePoint(v) + " " + facePoint(toward(v, next, c));
    if (c < 0.5) d += "L" + facePoint(toward(next, v, c));
  }
  return d + "Z";
}

function faceRectangle(cx, cy, hw, hh) {
  return "M" + facePoint([cx - hw, cy - hh]) + "H" + faceNumber(cx + hw) + "V" + faceNumber(cy + hh) + "H" + faceNumber(cx - hw) + "Z";
}

function faceDropletTip(cx, cy, rx, ry, factor) {
  var t = Math.max(1.05, factor);
  var l = rx * Math.sqrt(1 - 1 / (t * t));
  var b = cy - ry / t,
    a = cy - t * ry,
    s = 0.14 * l;
  var shoulder = b + 0.86 * (a - b);
  return (
    "M" +
    facePoint([cx - l, b]) +
    "L" +
    facePoint([cx - s, shoulder]) +
    "Q" +
    facePoint([cx, a]) +
    " " +
    facePoint([cx + s, shoulder]) +
    "L" +
    facePoint([cx + l, b]) +
    "Z"
  );
}

function faceCircle(x, y, r) {
  return '<circle cx="' + faceNumber(x) + '" cy="' + faceNumber(y) + '" r="' + faceNumber(r) + '"/>';
}

// Everything a face is drawn from. An avatar fixes the shape, the hue and
// the tone; without one (null) the seed's traits choose them too.
function faceModel(seed, avatar) {
  var traits = faceTraits(seed);
  var num = traits.num,
    int = traits.int,
    jitter = traits.jitter;
  var hue, tone, shapeTrait;
  if (avatar) {
    hue = typeof avatar.hue === "number" && isFinite(avatar.hue) ? avatar.hue : 0;
    tone = 0.55;
    var position = FACE_SHAPES.indexOf(avatar.shape);
    shapeTrait = FACE_POSITIONS[position < 0 ? 0 : position];
  } else {
    hue = num("hue", 0, 360);
    tone = traits.value("tone");
    shapeTrait = traits.value("shape");
  }
  if (!(shapeTrait > 0)) shapeTrait = 0;
  if (shapeTrait >= 1) shapeTrait = 0.999999;
  var row = SHAPE_TABLE[SHAPE_TABLE.length - 1];
  for (var i = 0; i < SHAPE_TABLE.length; i++) {
    if (SHAPE_TABLE[i][1] > shapeTrait) {
      row = SHAPE_TABLE[i];
      break;
    }
  }
  var shape = row[0];

  var c = num("body.r", 31, 38) * row[2];
  var cx = 50 + jitter("body.x", 1.5),
    cy = 50 + jitter("body.y", 1.5);
  var rx = c,
    ry = c * num("body.ratio", 0.92, 1.08);
  var n = num("body.n", 1.9, 2.5),
    rotation = 0;
  var radii = [];
  var count = int("body.pts", 6, 8);
  for (var r = 0; r < count; r++) radii.push(1 + jitter("body.r" + r, 0.16));
  var smallest = Math.min.apply(null, radii);

  var petals = [],
    extras = [],
    body;
  var box = [cx, cy, rx, ry];
  switch (shape) {
    case "organic":
      box = [cx, cy, rx * 0.95 * smallest, ry * 0.95 * smallest];
      body = faceBlob(cx, cy, rx, ry, radii, rotation);
      break;
    case "boxy":
      n = num("body.n", 3.4, 6);
      rotation = num("body.rot", -20, 20);
      body = faceSuperellipse(cx, cy, rx, ry, n, rotation);
      box = [cx, cy, rx, ry];
      break;
    case "capsule":
      ry = ry * num("capsule.squat", 0.55, 0.68);
      box = [cx, cy, rx * 0.94, ry * 0.94];
      petals.push(faceCircle(cx - (rx - ry), cy, ry), faceCircle(cx + (rx - ry), cy, ry));
      body = faceRectangle(cx, cy, rx - ry, ry);
      break;
    case "nub":
      for (var k = 0, nubs = int("nub.n", 1, 2); k < nubs; k++) {
        var angle = num("nub.a" + k, 0, 2 * Math.PI);
        petals.push(faceCircle(cx + Math.cos(angle) * 0.88 * rx, cy + Math.sin(angle) * 0.88 * rx, rx * num("nub.r" + k, 0.24, 0.4)));
      }
      body = faceSuperellipse(cx, cy, rx, ry, n, rotation);
      break;
    case "cloud":
      box = [cx, cy, rx * 0.95 * smallest, ry * 0.95 * smallest];
      for (var q = 0, puffs = int("cloud.n", 4, 6); q < puffs; q++) {
        var at = Math.PI + (Math.PI * (q + 0.5)) / puffs;
        petals.push(faceCircle(cx + Math.cos(at) * 0.8 * rx, cy + Math.sin(at) * 0.5 * rx, rx * num("cloud.r" + q, 0.44, 0.62)));
      }
      body = faceBlob(cx, cy, rx, ry, radii, rotation);
      break;
    case "droplet":
      cy = cy + 0.22 * ry;
      n = 2;
      box = [cx, cy + 0.05 * ry, 0.88 * rx, 0.88 * ry];
      extras.push(faceDropletTip(cx, cy, rx, ry, num("droplet.tip", 1.4, 1.65)));
      body = faceSuperellipse(cx, cy, rx, ry, n, rotation);
      break;
    case "hexagon":
      rotation = num("body.rot", -12, 12);
      box = [cx, cy, rx * 0.84, ry * 0.84];
      body = facePolygon(cx, cy, rx, ry, 6, num("poly.round", 0.24, 0.5), rotation);
      break;
    case "sun":
      var rays = int("sun.n", 6, 9),
        start = num("sun.rot", 0, 2 * Math.PI);
      var distance = rx * num("sun.dist", 1, 1.08),
        ray = rx * num("sun.r", 0.2, 0.26);
      for (var s = 0; s < rays; s++) {
        var sa = start + (2 * Math.PI * s) / rays;
        petals.push(faceCircle(cx + Math.cos(sa) * distance, cy + Math.sin(sa) * distance, ray));
      }
      body = faceSuperellipse(cx, cy, rx, ry, n, rotation);
      break;
    case "triangle":
      rotation = num("body.rot", -5, 5);
      box = [cx, cy + 0.1 * ry, 0.54 * rx, 0.36 * ry];
      body = facePolygon(cx, cy, rx, ry, 3, num("poly.round", 0.24, 0.5), rotation);
      break;
    default:
      body = faceSuperellipse(cx, cy, rx, ry, n, rotation);
  }

  // Eyes inside the face box, pulled in when the gaze would push them out.
  var R = rx,
    fx = box[0],
    fy = box[1],
    frx = box[2],
    fry = box[3];
  var w = num("eye.rx", 0.075, 0.105) * R;
  var ratio = num("eye.ratio", 1.9, 3.2),
    scale = num("eye.scale", 0.78, 1.24);
  var stretch = num("eye.stretch", 0.85, 1.18),
    gap = num("eye.gap", 0.1, 0.24) * R;
  var ex = w * Math.max(1, scale),
    ey = w * ratio * Math.max(1, scale * stretch);
  var u = ex + 0.03 * R + gap;
  var gx = jitter("gaze.x", 0.09) * frx,
    gy = num("gaze.y", -0.2, 0.08) * fry;
  var dy = jitter("eye.dy", 0.04) * fry;
  var d = Math.hypot(ex, ey);
  var M = Math.hypot((Math.abs(gx) + u + d) / frx, (Math.abs(gy) + Math.abs(dy) + d) / fry);
  var fit = M > 0.9 ? 0.9 / M : 1;
  var lean = Math.min(12, (Math.asin(Math.min(1, Math.max(0, gap / ey))) * 180) / Math.PI);
  var lean1 = num("eye.lean", -1, 1) * lean;
  var lean2 = Math.min(12, Math.max(-12, lean1 + jitter("eye.lean2", 3.5)));
  var eyeN = num("eye.n", 3.5, 6);
  var ox = fx + gx * fit,
    oy = fy + gy * fit;
  var left = faceSuperellipse(ox - u * fit, oy, w * fit, w * fit * ratio, eyeN, lean1);
  var right = faceSuperellipse(ox + u * fit, oy + dy * fit, w * fit * scale, w * fit * ratio * scale * stretch, eyeN, lean2);

  var palette = facePalette(hue, tone);
  var blink = Math.round(num("motion.blink", 3500, 6500));
  var glance = Math.round(num("motion.saccade", 4200, 7600));
  var lookX = Math.round(num("motion.lookX", 1, 2.2) * 100) / 100;
  var lookY = Math.round(num("motion.lookY", 0.8, 1.7) * 100) / 100;
  return {
    shape: shape,
    hue: hue,
    head: faceHex(palette.head),
    eye: faceHex(palette.eye),
    background: faceHex(palette.background),
    // Circles first, then the extra paths, then the body: the drawing order.
    petals: petals,
    extras: extras,
    body: body,
    centre: [cx, cy],
    radius: Math.max(rx, ry),
    eyes: [
      { side: -1, d: left, cx: ox - u * fit, cy: oy, rx: w * fit, ry: w * fit * ratio, tilt: lean1 },
      { side: 1, d: right, cx: ox + u * fit, cy: oy + dy * fit, rx: w * fit * scale, ry: w * fit * ratio * scale * stretch, tilt: lean2 },
    ],
    motion: {
      blink: blink,
      glance: glance,
      breathePhase: Math.round(num("motion.phase", 0, 2800)),
      bobPhase: Math.round(num("motion.bob", 0, 3400)),
      blinkPhase: Math.round(num("motion.blinkPhase", 0, blink)),
      glancePhase: Math.round(num("motion.saccadePhase", 0, glance)),
      lookX: traits.value("motion.lookXFlip") < 0.5 ? -lookX : lookX,
      lookY: traits.value("motion.lookYFlip") < 0.5 ? -lookY : lookY,
    },
  };
}

// The still picture of a model as SVG text.
function faceText(model, size) {
  var dims = size !== 0 ? ' width="' + size + '" height="' + size + '"' : "";
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100"' +
    dims +
    ">" +
    '<g fill="' +
    model.head +
    '">' +
    model.petals.join("") +
    model.extras
      .map(function (p) {
        return '<path d="' + p + '"/>';
      })
      .join("") +
    '<path d="' +
    model.body +
    '"/></g>' +
    '<g fill="' +
    model.eye +
    '"><path d="' +
    model.eyes[0].d +
    '"/><path d="' +
    model.eyes[1].d +
    '"/></g>' +
    "</svg>"
  );
}

// The overlay's entry: a bot without an avatar takes its seed's own.
function botFace(seed, avatar, size) {
  if (avatar === null || avatar === undefined) avatar = faceDefaultAvatar(seed);
  return faceText(faceModel(seed, avatar), size);
}

// A data address of the SVG text, for an image element.
function faceDataUrl(svg) {
  var text = svg
    .replace(/"/g, "'")
    .replace(/\s+/g, " ")
    .replace(/[%#<>{}|\\^\[\]`]/g, function (c) {
      return "%" + c.charCodeAt(0).toString(16).toUpperCase();
    });
  return "data:image/svg+xml," + text;
}

// The page imports this file as a module and reads the generator here; the
// overlay runs it as a classic script and calls botFace itself.
var faceHost = typeof window === "object" && window ? window : typeof global === "object" && global ? global : null;
if (faceHost) {
  faceHost.nolmFaces = {
    botFace: botFace,
    faceModel: faceModel,
    faceText: faceText,
    faceDataUrl: faceDataUrl,
    faceTraits: faceTraits,
    faceDefaultAvatar: faceDefaultAvatar,
    facePalette: facePalette,
    faceHex: faceHex,
    faceContrast: faceContrast,
    faceColour: faceColour,
  };
}
