import type { ComponentChildren } from 'preact';
import { illustrationVar } from './theme';
import { PICTURE_HEIGHT, PICTURE_WIDTH, type IllustrationRole } from './tokens';

// The pictures, drawn as SVG in the illustration colours so that they follow
// the scheme like everything else. All share the 800 by 603 frame.

function fill(role: IllustrationRole) {
  return { fill: `rgb(var(${illustrationVar(role)}))` };
}

function stroke(role: IllustrationRole, width = 6) {
  return {
    fill: 'none',
    stroke: `rgb(var(${illustrationVar(role)}))`,
    strokeWidth: width,
    strokeLinecap: 'round' as const,
    strokeLinejoin: 'round' as const,
  };
}

function outlined(body: IllustrationRole, width = 6) {
  return { ...stroke('deviceStroke', width), ...fill(body) };
}

function Backdrop() {
  return (
    <>
      <rect x="0" y="0" width={PICTURE_WIDTH} height={PICTURE_HEIGHT} rx="32" style={fill('bg')} />
      <circle cx="680" cy="110" r="46" style={fill('screen')} />
      <circle cx="120" cy="500" r="30" style={fill('screen')} />
    </>
  );
}

function Laptop({ x, y, w }: { x: number; y: number; w: number }) {
  const h = w * 0.62;
  return (
    <g>
      <rect x={x} y={y} width={w} height={h} rx="14" style={outlined('deviceBody')} />
      <rect x={x + 16} y={y + 16} width={w - 32} height={h - 32} rx="6" style={fill('screen')} />
      <path
        d={`M${x - 36} ${y + h + 6} h${w + 72} l-20 26 h${-(w + 32)} z`}
        style={outlined('deviceBody')}
      />
    </g>
  );
}

function Tablet({ x, y, w, h }: { x: number; y: number; w: number; h: number }) {
  return (
    <g>
      <rect x={x} y={y} width={w} height={h} rx="20" style={outlined('deviceBody')} />
      <rect x={x + 14} y={y + 14} width={w - 28} height={h - 28} rx="8" style={fill('screen')} />
    </g>
  );
}

function Phone({ x, y, w, h, children }: { x: number; y: number; w: number; h: number; children?: ComponentChildren }) {
  return (
    <g>
      <rect x={x} y={y} width={w} height={h} rx="22" style={outlined('deviceBody')} />
      <rect x={x + 10} y={y + 26} width={w - 20} height={h - 52} rx="6" style={fill('screen')} />
      <rect x={x + w / 2 - 14} y={y + 10} width="28" height="6" rx="3" style={fill('deviceStroke')} />
      {children}
    </g>
  );
}

function WifiArcs({ cx, cy, scale = 1, role = 'accent2' }: { cx: number; cy: number; scale?: number; role?: IllustrationRole }) {
  const arc = (r: number) => `M${cx - r} ${cy - r * 0.2} A${r} ${r} 0 0 1 ${cx + r} ${cy - r * 0.2}`;
  return (
    <g>
      <path d={arc(70 * scale)} style={stroke(role, 12 * scale)} />
      <path d={arc(46 * scale)} style={stroke(role, 12 * scale)} />
      <path d={arc(22 * scale)} style={stroke(role, 12 * scale)} />
      <circle cx={cx} cy={cy + 8 * scale} r={8 * scale} style={fill(role)} />
    </g>
  );
}

function Check({ cx, cy, r = 34 }: { cx: number; cy: number; r?: number }) {
  return (
    <g>
      <circle cx={cx} cy={cy} r={r} style={fill('accent2')} />
      <path
        d={`M${cx - r * 0.42} ${cy + r * 0.02} l${r * 0.3} ${r * 0.3} l${r * 0.56} ${-r * 0.6}`}
        style={stroke('deviceBody', r * 0.2)}
      />
    </g>
  );
}

function Welcome() {
  return (
    <>
      <Backdrop />
      <Laptop x={150} y={170} w={300} />
      <Tablet x={500} y={190} w={170} h={240} />
      {/* The extended desktop: the same window spans both screens. */}
      <rect x={230} y={230} width={200} height={110} rx="8" style={fill('accent')} />
      <rect x={516} y={230} width={100} height={110} rx="8" style={fill('accent')} />
      <rect x={230} y={230} width={200} height={24} rx="8" style={fill('accent2')} />
      <rect x={516} y={230} width={100} height={24} rx="8" style={fill('accent2')} />
      <circle cx={600} cy={120} r={16} style={fill('warm')} />
      <circle cx={460} cy={110} r={10} style={fill('warm')} />
      <circle cx={700} cy={470} r={12} style={fill('warm')} />
    </>
  );
}

function Download() {
  return (
    <>
      <Backdrop />
      <Phone x={300} y={110} w={200} h={390}>
        <path d="M400 200 v130" style={stroke('accent2', 22)} />
        <path d="M350 285 l50 50 l50 -50" style={stroke('accent2', 22)} />
        <rect x={340} y={380} width={120} height={18} rx="9" style={fill('accent')} />
      </Phone>
      <circle cx={560} cy={170} r={18} style={fill('warm')} />
      <circle cx={240} cy={240} r={12} style={fill('warm')} />
    </>
  );
}

function SameWifi() {
  return (
    <>
      <Backdrop />
      <WifiArcs cx={400} cy={170} scale={1.3} />
      <Laptop x={110} y={270} w={260} />
      <Tablet x={500} y={250} w={180} h={250} />
      <path d="M390 330 h90" style={{ ...stroke('accent', 8), strokeDasharray: '4 18' }} />
      <circle cx={590} cy={375} r={26} style={fill('warm')} />
    </>
  );
}

function OpenApp() {
  return (
    <>
      <Backdrop />
      <Phone x={290} y={100} w={220} h={410}>
        {[0, 1, 2].map((row) =>
          [0, 1, 2].map((col) => (
            <rect
              key={`${row}-${col}`}
              x={318 + col * 58}
              y={150 + row * 58}
              width="42"
              height="42"
              rx="12"
              style={fill(row === 1 && col === 1 ? 'accent2' : 'accent')}
            />
          )),
        )}
        <rect x={318} y={340} width={158} height={110} rx="14" style={fill('deviceBody')} />
        <rect x={336} y={360} width={80} height={14} rx="7" style={fill('accent2')} />
        <rect x={336} y={388} width={120} height={10} rx="5" style={fill('accent')} />
      </Phone>
      {/* A finger's tap on the app. */}
      <circle cx={405} cy={237} r={40} style={stroke('warm', 8)} />
      <circle cx={405} cy={237} r={58} style={{ ...stroke('warm', 5), opacity: 0.5 }} />
    </>
  );
}

function WhichComputer() {
  return (
    <>
      <Backdrop />
      <Phone x={90} y={120} w={190} h={370} />
      {[0, 1, 2].map((i) => (
        <g key={i}>
          <rect
            x={330}
            y={150 + i * 110}
            width={380}
            height={86}
            rx="20"
            style={i === 0 ? outlined('screen', 6) : fill('deviceBody')}
          />
          <rect x={354} y={172 + i * 110} width={64} height={42} rx="6" style={outlined('deviceBody', 5)} />
          <rect x={438} y={178 + i * 110} width={i === 0 ? 170 : 140} height={14} rx="7" style={fill('accent2')} />
          <rect x={438} y={202 + i * 110} width={100} height={10} rx="5" style={fill('accent')} />
        </g>
      ))}
      <Check cx={672} cy={193} r={24} />
      <path d="M280 300 h40" style={stroke('accent', 8)} />
    </>
  );
}

function Cable() {
  return (
    <>
      <Backdrop />
      <Laptop x={100} y={180} w={280} />
      <Tablet x={560} y={170} w={150} h={220} />
      <path d="M430 370 C 480 470, 560 470, 635 392" style={stroke('deviceStroke', 10)} />
      <rect x={414} y={356} width={32} height={22} rx="5" style={fill('accent2')} />
      <rect x={620} y={386} width={30} height={20} rx="5" style={fill('accent2')} />
      <circle cx={530} cy={455} r={14} style={fill('warm')} />
    </>
  );
}

export const PICTURES = {
  welcome: Welcome,
  download: Download,
  sameWifi: SameWifi,
  openApp: OpenApp,
  whichComputer: WhichComputer,
  cable: Cable,
} as const;

export type PictureName = keyof typeof PICTURES;

/** A picture at the given width, its height following the 800 by 603 frame. */
export function Picture({ name, width, label }: { name: PictureName; width: number; label?: string }) {
  const Body = PICTURES[name];
  return (
    <svg
      class="sw-picture"
      data-picture={name}
      viewBox={`0 0 ${PICTURE_WIDTH} ${PICTURE_HEIGHT}`}
      width={width}
      height={(width * PICTURE_HEIGHT) / PICTURE_WIDTH}
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    >
      <Body />
    </svg>
  );
}
