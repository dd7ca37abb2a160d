// Draws the program's PNG icons (the same picture as packaging/icons/com.zentrova.app.svg)
// into packaging/icons/<size>/com.zentrova.app.png. Run once when the picture changes; the
// PNGs are committed, so builds need no image tools.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { crc32, deflateSync } from 'node:zlib'

const OUT = join(dirname(fileURLToPath(import.meta.url)), '..', 'packaging', 'icons')
const SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
const FROM = [0x4f, 0x46, 0xe5]
const TO = [0x93, 0x33, 0xea]
// The letter, on the 128-unit canvas of the SVG.
const Z = [[38, 36], [90, 36], [90, 48], [56, 82], [90, 82], [90, 94], [38, 94], [38, 82], [72, 48], [38, 48]]

function inRoundedSquare(x, y) {
  const lo = 8, hi = 120, r = 26
  if (x < lo || x > hi || y < lo || y > hi) return false
  const cx = Math.min(Math.max(x, lo + r), hi - r)
  const cy = Math.min(Math.max(y, lo + r), hi - r)
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
}

function inPolygon(x, y, points) {
  let inside = false
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i]
    const [xj, yj] = points[j]
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside
  }
  return inside
}

function draw(size) {
  const pixels = Buffer.alloc(size * (size * 4 + 1))
  const samples = 4
  for (let py = 0; py < size; py++) {
    const row = py * (size * 4 + 1)
    pixels[row] = 0 // no filter
    for (let px = 0; px < size; px++) {
      let cover = 0, white = 0
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = ((px + (sx + 0.5) / samples) / size) * 128
          const y = ((py + (sy + 0.5) / samples) / size) * 128
          if (!inRoundedSquare(x, y)) continue
          cover++
          if (inPolygon(x, y, Z)) white++
        }
      }
      const n = samples * samples
      const t = (px + py) / (2 * size)
      const o = row + 1 + px * 4
      for (let c = 0; c < 3; c++) {
        const bg = FROM[c] + (TO[c] - FROM[c]) * t
        pixels[o + c] = cover ? Math.round((bg * (cover - white) + 255 * white) / cover) : 0
      }
      pixels[o + 3] = Math.round((255 * cover) / n)
    }
  }
  return pixels
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const out = Buffer.alloc(body.length + 8)
  out.writeUInt32BE(data.length, 0)
  body.copy(out, 4)
  out.writeUInt32BE(crc32(body), body.length + 4)
  return out
}

function png(size) {
  const header = Buffer.alloc(13)
  header.writeUInt32BE(size, 0)
  header.writeUInt32BE(size, 4)
  header[8] = 8 // bit depth
  header[9] = 6 // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(draw(size), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

for (const size of SIZES) {
  const dir = join(OUT, `${size}x${size}`)
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, 'com.zentrova.app.png'), png(size))
}
