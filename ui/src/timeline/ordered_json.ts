// JSON values whose object keys keep the order they were written in and never become properties
// of a script object. Imported record files carry keys this build does not know (the format keeps
// them and writes them back where they stood); a plain object would reorder keys that look like
// numbers ("7" before "a") and would treat "__proto__" as its prototype the moment a key is copied
// by assignment. Objects here are `Map`s: a key is only ever a Map key, whatever its text.
//
// `parseOrdered` is a strict RFC 8259 reader (the same grammar `JSON.parse` accepts, a duplicate
// key keeping its first position and its last value, as `JSON.parse` does); `writeOrdered` writes
// compactly, like `JSON.stringify`, strings and numbers through `JSON.stringify` itself.

export type JsonValue = null | boolean | number | string | JsonValue[] | JsonObject;
export type JsonObject = Map<string, JsonValue>;

export const isJsonObject = (v: unknown): v is JsonObject => v instanceof Map;

/** Nesting deeper than this is refused as not JSON (it would otherwise exhaust the stack). */
export const MAX_DEPTH = 512;

export class OrderedJsonError extends Error {
  constructor(message: string, readonly at: number) {
    super(`${message} at ${at}`);
    this.name = 'SyntaxError';
  }
}

const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;

class Reader {
  i = 0;
  constructor(readonly s: string) {}

  fail(what: string): never {
    throw new OrderedJsonError(what, this.i);
  }

  space(): void {
    const s = this.s;
    let i = this.i;
    for (;;) {
      const c = s.charCodeAt(i);
      if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) i++;
      else break;
    }
    this.i = i;
  }

  value(depth: number): JsonValue {
    this.space();
    const c = this.s.charCodeAt(this.i);
    switch (c) {
      case 0x7b: // {
        return this.object(depth + 1);
      case 0x5b: // [
        return this.array(depth + 1);
      case 0x22: // "
        return this.string();
      case 0x74: // t
        return this.word('true', true);
      case 0x66: // f
        return this.word('false', false);
      case 0x6e: // n
        return this.word('null', null);
      default:
        return this.number();
    }
  }

  word<T>(text: string, value: T): T {
    if (!this.s.startsWith(text, this.i)) this.fail('unexpected token');
    this.i += text.length;
    return value;
  }

  number(): number {
    NUMBER.lastIndex = this.i;
    const m = NUMBER.exec(this.s);
    if (!m || m[0].length === 0) this.fail('unexpected token');
    this.i += m[0].length;
    return Number(m[0]);
  }

  string(): string {
    const s = this.s;
    let i = this.i + 1; // after the opening quote
    let from = i;
    let out = '';
    for (;;) {
      const c = s.charCodeAt(i);
      if (c === 0x22) {
        this.i = i + 1;
        return out + s.slice(from, i);
      }
      if (c === 0x5c) {
        out += s.slice(from, i);
        const e = s.charCodeAt(i + 1);
        i += 2;
        switch (e) {
          case 0x22: out += '"'; break;
          case 0x5c: out += '\\'; break;
          case 0x2f: out += '/'; break;
          case 0x62: out += '\b'; break;
          case 0x66: out += '\f'; break;
          case 0x6e: out += '\n'; break;
          case 0x72: out += '\r'; break;
          case 0x74: out += '\t'; break;
          case 0x75: {
            const hex = s.slice(i, i + 4);
            this.i = i;
            if (!/^[0-9a-fA-F]{4}$/.test(hex)) this.fail('bad unicode escape');
            out += String.fromCharCode(parseInt(hex, 16));
            i += 4;
            break;
          }
          default:
            this.i = i - 2;
            this.fail('bad escape');
        }
        from = i;
        continue;
      }
      if (c < 0x20 || c !== c) {
        this.i = i;
        this.fail(c !== c ? 'unterminated string' : 'control character in string');
      }
      i++;
    }
  }

  array(depth: number): JsonValue[] {
    if (depth > MAX_DEPTH) this.fail('nested too deeply');
    this.i++;
    const out: JsonValue[] = [];
    this.space();
    if (this.s.charCodeAt(this.i) === 0x5d) {
      this.i++;
      return out;
    }
    for (;;) {
      out.push(this.value(depth));
      this.space();
      const c = this.s.charCodeAt(this.i++);
      if (c === 0x5d) return out;
      if (c !== 0x2c) {
        this.i--;
        this.fail('expected , or ]');
      }
    }
  }

  object(depth: number): JsonObject {
    if (depth > MAX_DEPTH) this.fail('nested too deeply');
    this.i++;
    const out: JsonObject = new Map();
    this.space();
    if (this.s.charCodeAt(this.i) === 0x7d) {
      this.i++;
      return out;
    }
    for (;;) {
      this.space();
      if (this.s.charCodeAt(this.i) !== 0x22) this.fail('expected a key');
      const key = this.string();
      this.space();
      if (this.s.charCodeAt(this.i) !== 0x3a) this.fail('expected :');
      this.i++;
      out.set(key, this.value(depth));
      this.space();
      const c = this.s.charCodeAt(this.i++);
      if (c === 0x7d) return out;
      if (c !== 0x2c) {
        this.i--;
        this.fail('expected , or }');
      }
    }
  }
}

/** Parses one JSON text; throws `OrderedJsonError` (name SyntaxError) when it is not JSON. */
export function parseOrdered(text: string): JsonValue {
  const r = new Reader(text);
  const v = r.value(0);
  r.space();
  if (r.i !== text.length) r.fail('unexpected text after the value');
  return v;
}

/** The parsed value, or undefined when the text is not JSON. */
export function tryParseOrdered(text: string): JsonValue | undefined {
  try {
    return parseOrdered(text);
  } catch {
    return undefined;
  }
}

/** Compact JSON of a value, object keys in their order. */
export function writeOrdered(v: JsonValue): string {
  if (v === null) return 'null';
  if (typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean') return JSON.stringify(v);
  if (Array.isArray(v)) return `[${v.map(writeOrdered).join(',')}]`;
  const parts: string[] = [];
  for (const [k, x] of v) parts.push(`${JSON.stringify(k)}:${writeOrdered(x)}`);
  return `{${parts.join(',')}}`;
}

/** A copy that shares nothing with the original. */
export function cloneOrdered(v: JsonValue): JsonValue {
  if (Array.isArray(v)) return v.map(cloneOrdered);
  if (isJsonObject(v)) return new Map([...v].map(([k, x]) => [k, cloneOrdered(x)]));
  return v;
}

/** A key's text value, or undefined when the object lacks it or it is not a text. */
export function textAt(o: JsonObject, key: string): string | undefined {
  const v = o.get(key);
  return typeof v === 'string' ? v : undefined;
}
