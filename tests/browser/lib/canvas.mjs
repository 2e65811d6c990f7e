// Reading back what a 3-D canvas shows: a screenshot of it, decoded by the page itself.

/** How many colours the canvas matched by `selector` shows (sampling every 7th pixel). */
export async function canvasColours(page, selector = '.stage canvas') {
  const png = await page.locator(selector).screenshot();
  return page.evaluate(async (b64) => {
    // Decoded from bytes, not fetched as a data: URL, which the pages' policy does not allow.
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = c.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const { data } = g.getImageData(0, 0, bitmap.width, bitmap.height);
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4 * 7) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    return seen.size;
  }, png.toString('base64'));
}
