// Replays every recorded stream of tests/fixtures/providers through the official
// client SDK of its service and checks that the SDK reads the same text, reasoning
// and tool calls that our clients are expected to read (manifest.json). This keeps
// the fake servers faithful to the real wire formats.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';
import { Ollama } from 'ollama';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, '..', '..', 'fixtures', 'providers');
const manifest = JSON.parse(readFileSync(join(fixtures, 'manifest.json'), 'utf8'));

// Serves one recorded stream to every request, cut into small writes.
function serve(body, contentType) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      req.resume();
      req.on('end', async () => {
        res.writeHead(200, { 'Content-Type': contentType });
        for (let i = 0; i < body.length; i += 7) {
          res.write(body.subarray(i, i + 7));
          await new Promise((r) => setImmediate(r));
        }
        res.end();
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const messages = [{ role: 'user', content: 'Hello' }];

async function readChat(url, c) {
  const client = new OpenAI({ apiKey: 'sk-test', baseURL: `${url}/v1`, maxRetries: 0 });
  const stream = client.chat.completions.stream({ model: c.model, messages, stream: true });
  let reasoning = '';
  stream.on('chunk', (chunk) => {
    const d = chunk.choices?.[0]?.delta ?? {};
    reasoning += d.reasoning_content ?? d.reasoning ?? '';
  });
  const final = await stream.finalChatCompletion();
  const msg = final.choices[0].message;
  return {
    text: msg.content ?? '',
    reasoning,
    toolCalls: (msg.tool_calls ?? []).map((t) => ({ id: t.id, name: t.function.name, input: JSON.parse(t.function.arguments) })),
  };
}

async function readResponses(url, c) {
  const client = new OpenAI({ apiKey: 'sk-test', baseURL: `${url}/v1`, maxRetries: 0 });
  const stream = await client.responses.create({ model: c.model, input: 'Hello', stream: true });
  let text = '';
  let reasoning = '';
  const toolCalls = [];
  for await (const ev of stream) {
    if (ev.type === 'response.output_text.delta') text += ev.delta;
    if (ev.type === 'response.reasoning_summary_text.delta') reasoning += ev.delta;
    if (ev.type === 'response.output_item.done' && ev.item.type === 'function_call') {
      toolCalls.push({ id: ev.item.call_id, name: ev.item.name, input: JSON.parse(ev.item.arguments) });
    }
  }
  return { text, reasoning, toolCalls };
}

async function readAnthropic(url, c) {
  const client = new Anthropic({ apiKey: 'sk-test', baseURL: url, maxRetries: 0 });
  const stream = client.messages.stream({ model: c.model, max_tokens: 1024, messages });
  const final = await stream.finalMessage();
  let text = '';
  let reasoning = '';
  const toolCalls = [];
  for (const b of final.content) {
    if (b.type === 'text') text += b.text;
    if (b.type === 'thinking') reasoning += b.thinking;
    if (b.type === 'tool_use') toolCalls.push({ id: b.id, name: b.name, input: b.input });
  }
  return { text, reasoning, toolCalls };
}

async function readGemini(url, c) {
  const ai = new GoogleGenAI({ apiKey: 'k', httpOptions: { baseUrl: url } });
  const stream = await ai.models.generateContentStream({ model: c.model, contents: 'Hello' });
  let text = '';
  let reasoning = '';
  const toolCalls = [];
  for await (const chunk of stream) {
    for (const p of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (p.functionCall) {
        const call = { name: p.functionCall.name, input: p.functionCall.args ?? {} };
        if (p.thoughtSignature) call.providerMetadata = { google: { thoughtSignature: p.thoughtSignature } };
        toolCalls.push(call);
      }
      else if (p.thought) reasoning += p.text ?? '';
      else text += p.text ?? '';
    }
  }
  return { text, reasoning, toolCalls };
}

async function readOllama(url, c) {
  const client = new Ollama({ host: url });
  const stream = await client.chat({ model: c.model, messages, stream: true });
  let text = '';
  let reasoning = '';
  const toolCalls = [];
  for await (const part of stream) {
    text += part.message?.content ?? '';
    reasoning += part.message?.thinking ?? '';
    for (const t of part.message?.tool_calls ?? []) toolCalls.push({ name: t.function.name, input: t.function.arguments });
  }
  return { text, reasoning, toolCalls };
}

const readers = { chat: readChat, responses: readResponses, anthropic: readAnthropic, gemini: readGemini, ollama: readOllama };

const byId = (a, b) => String(a.id ?? '').localeCompare(String(b.id ?? '')) || a.name.localeCompare(b.name);

let failures = 0;
for (const c of manifest.cases) {
  const body = readFileSync(join(fixtures, c.stream));
  const server = await serve(body, c.contentType);
  const url = `http://127.0.0.1:${server.address().port}`;
  try {
    const got = await readers[c.protocol](url, c);
    const want = { text: c.text, reasoning: c.reasoning, toolCalls: [...c.toolCalls].sort(byId) };
    got.toolCalls.sort(byId);
    if (isDeepStrictEqual(got, want)) {
      console.log(`ok   ${c.name}`);
    } else {
      failures++;
      console.log(`FAIL ${c.name}\n  sdk:      ${JSON.stringify(got)}\n  expected: ${JSON.stringify(want)}`);
    }
  } catch (e) {
    failures++;
    console.log(`FAIL ${c.name}: ${e?.stack ?? e}`);
  } finally {
    server.close();
  }
}
process.exit(failures ? 1 : 0);
