import qrcode from 'qrcode-generator';

/** Modules on each side that stay white around the code. */
export const QR_QUIET_ZONE = 4;

/**
 * The code's modules (true for dark) at error correction level L, the text
 * taken as UTF-8 bytes; null when the text does not fit in any QR version.
 */
export function qrMatrix(text: string): boolean[][] | null {
  // The library reads each character as one byte: hand it the UTF-8 bytes.
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  const qr = qrcode(0, 'L');
  try {
    qr.addData(binary, 'Byte');
    qr.make();
  } catch {
    return null;
  }
  const n = qr.getModuleCount();
  const rows: boolean[][] = [];
  for (let r = 0; r < n; r += 1) {
    const row: boolean[] = [];
    for (let c = 0; c < n; c += 1) row.push(qr.isDark(r, c));
    rows.push(row);
  }
  return rows;
}

/** One path of the dark modules, shifted by the quiet zone, a run of a row per rectangle. */
export function qrPath(matrix: boolean[][], quiet = QR_QUIET_ZONE): string {
  const parts: string[] = [];
  matrix.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      if (!row[x]) {
        x += 1;
        continue;
      }
      const start = x;
      while (x < row.length && row[x]) x += 1;
      parts.push(`M${start + quiet} ${y + quiet}h${x - start}v1h${start - x}z`);
    }
  });
  return parts.join('');
}

export interface QrCodeProps {
  text: string;
  /** Drawn width and height in pixels, quiet zone included. */
  size: number;
  label?: string;
}

/** Black modules on white with rounded corners of 8 pixels, scaled to `size`. */
export function QrCode({ text, size, label }: QrCodeProps) {
  const matrix = qrMatrix(text);
  if (!matrix) return null;
  const n = matrix.length + 2 * QR_QUIET_ZONE;
  return (
    <svg
      class="sw-qr"
      role="img"
      aria-label={label}
      aria-hidden={label ? undefined : true}
      width={size}
      height={size}
      viewBox={`0 0 ${n} ${n}`}
      shape-rendering="crispEdges"
    >
      <rect width={n} height={n} rx={(8 * n) / size} fill="#FFFFFF" />
      <path d={qrPath(matrix)} fill="#000000" />
    </svg>
  );
}
