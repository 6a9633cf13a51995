// Simplified to Traditional Chinese (Taiwan standard with its phrases), loaded on first need: the
// dictionaries are large and most users never ask for Traditional script.
type Convert = (text: string) => string;

let converter: Convert | null = null;
let loading: Promise<void> | null = null;

/** Loads the converter once; later calls share the first load. */
export function loadTraditionalConverter(): Promise<void> {
  loading ??= import('opencc-js/cn2t')
    .then((OpenCC) => {
      converter = OpenCC.Converter({ from: 'cn', to: 'twp' });
    })
    .catch((error) => {
      console.warn('[opencc] Conversion failed:', error);
      loading = null;
    });
  return loading;
}

export function isTraditionalConverterReady(): boolean {
  return converter !== null;
}

/** The text in Traditional script; the text itself when the converter is not loaded or fails. */
export function convertToTraditional(text: string): string {
  if (!text) return text;
  if (!converter) {
    void loadTraditionalConverter();
    return text;
  }
  try {
    return converter(text);
  } catch (error) {
    console.warn('[opencc] Conversion failed:', error);
    return text;
  }
}

export function setTraditionalConverterForTests(convert: Convert | null): void {
  converter = convert;
}
