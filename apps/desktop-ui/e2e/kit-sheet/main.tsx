// Every component of the kit on one page, for the browser tests and the
// light and dark screenshots. Served by the tests only; not part of the page.
import { render, type ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import iconFontUrl from 'virtual:sidewell/icon-font';
import '@sidewell/ui/kit.css';
import './sheet.css';
import {
  BUTTON_VARIANTS,
  Button,
  CHIP_TONES,
  Card,
  Dialog,
  Heading,
  ICON_FONT_FAMILY,
  ICON_NAMES,
  Icon,
  KeepTogether,
  LoadingIndicator,
  PICTURES,
  PaletteOverride,
  Picture,
  PopIn,
  QrCode,
  Sparkles,
  StatusChip,
  Text,
  TextField,
  ThemeProvider,
  guidePalette,
  type PictureName,
} from '@sidewell/ui';

function Section({ id, title, children }: { id: string; title: string; children?: ComponentChildren }) {
  return (
    <section data-testid={id} class="sheet-section">
      <Text variant="titleSmall" tone="onSurfaceVariant">
        {title}
      </Text>
      <div class="sheet-row">{children}</div>
    </section>
  );
}

function Fields() {
  const [name, setName] = useState('Studio tablet');
  const [code, setCode] = useState('12345');
  const [secret, setSecret] = useState('hunter2');
  const [shown, setShown] = useState(false);
  return (
    <>
      <div data-testid="field-plain" style={{ width: '280px' }}>
        <TextField label="Device name" value={name} onValue={setName} hint="Up to 40 characters" />
      </div>
      <div data-testid="field-error" style={{ width: '280px' }}>
        <TextField label="Code" value={code} onValue={setCode} error="Six digits" />
      </div>
      <div data-testid="field-trailing" style={{ width: '280px' }}>
        <TextField
          label="Password"
          type={shown ? 'text' : 'password'}
          value={secret}
          onValue={setSecret}
          trailing={{ icon: shown ? 'visibility_off' : 'visibility', label: 'Show password', onClick: () => setShown(!shown) }}
        />
      </div>
    </>
  );
}

function Sheet() {
  const [font, setFont] = useState(false);
  useEffect(() => {
    const face = new FontFace(ICON_FONT_FAMILY, `url(${JSON.stringify(iconFontUrl)})`, { display: 'block' });
    document.fonts.add(face);
    void face.load().finally(() => setFont(true));
  }, []);
  if (!font) return null;
  return (
    <main class="sheet" data-kit-ready="">
      <Heading level={1} variant="headlineMedium">
        Kit sheet
      </Heading>
      <Section id="text" title="Text">
        <div data-testid="text-keep" class="narrow">
          <KeepTogether words={['Wi-Fi']}>
            <Text>Use Wi-Fi</Text>
          </KeepTogether>
        </div>
        <div data-testid="text-plain" class="narrow">
          <Text>Use Wi-Fi</Text>
        </div>
        <div data-testid="text-markup">
          <Text>{'<b>not bold</b>'}</Text>
        </div>
        <Text variant="titleLarge" tone="primary">
          Title large in primary
        </Text>
        <Text variant="bodySmall" tone="onSurfaceVariant" selectable>
          Small selectable body text
        </Text>
      </Section>
      <Section id="icons" title="Icons">
        {ICON_NAMES.map((name) => (
          <Icon key={name} name={name} />
        ))}
        <span data-testid="icon-sized">
          <Icon name="settings" size={32} tone="primary" />
        </span>
      </Section>
      <Section id="buttons" title="Buttons">
        {BUTTON_VARIANTS.map((variant) => (
          <Button key={variant} data-testid={`button-${variant}`} variant={variant} label={variant} icon="sync" />
        ))}
        <Button data-testid="button-disabled" label="Disabled" disabled />
        <Button data-testid="button-critical-outlined" variant="outlined" tone="critical" label="Forget" />
        <Button data-testid="button-critical-text" variant="text" tone="critical" label="Remove" />
        <Button data-testid="button-m" size="m" label="Medium" icon="download" />
      </Section>
      <Section id="cards" title="Cards and chips">
        {(['lowest', 'low', 'container', 'high'] as const).map((surface) => (
          <Card key={surface} surface={surface}>
            <Text>{surface}</Text>
          </Card>
        ))}
        {CHIP_TONES.map((tone) => (
          <StatusChip key={tone} tone={tone} icon="check_circle" label={tone} />
        ))}
      </Section>
      <Section id="fields" title="Text fields">
        <Fields />
      </Section>
      <Section id="loading" title="Loading">
        <LoadingIndicator kind="contained" label="Starting" />
        <LoadingIndicator kind="small" label="Looking for devices" />
      </Section>
      <Section id="qr" title="QR code">
        <QrCode text="https://kivora.example/link#AAAAAAAAAAAAAAAAAAAAAA.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB" size={200} label="Sign-in code" />
      </Section>
      <Section id="dialog" title="Dialog card">
        <Dialog title="Forget Studio tablet?" actions={[<Button key="c" variant="text" label="Cancel" />, <Button key="f" variant="danger" label="Forget" />]}>
          <Text tone="onSurfaceVariant">It will have to be paired again before it can connect.</Text>
        </Dialog>
      </Section>
      <Section id="motion" title="Pop-in and sparkles">
        <Sparkles radius={132}>
          <PopIn>
            <Picture name="welcome" width={240} />
          </PopIn>
        </Sparkles>
      </Section>
      <Section id="palette" title="Guide palette">
        <div data-testid="outside-guide">
          <Button label="Outside" />
        </div>
        <PaletteOverride palette={guidePalette}>
          <div data-testid="inside-guide" class="guide-surface">
            <Text>Inside the introduction</Text>
            <Button label="Inside" />
          </div>
        </PaletteOverride>
      </Section>
      <Section id="pictures" title="Pictures">
        {(Object.keys(PICTURES) as PictureName[]).map((name) => (
          <Picture key={name} name={name} width={240} />
        ))}
      </Section>
    </main>
  );
}

render(
  <ThemeProvider>
    <Sheet />
  </ThemeProvider>,
  document.getElementById('root')!,
);
