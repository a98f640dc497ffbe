// Runs the server scenarios of the MCP conformance suite against a gateway
// whose endpoint needs an API key: every request the suite's client sends
// through fetch carries the key as its bearer token. The suite looks itself
// up in MCP_SDK_ROOT (a node_modules folder) when set, else beside this
// script. It exits 0 when every scenario that fails is one the baseline
// lists, and 1 on any other failure or on a listed scenario that now passes.
//
//   node mcp_conformance.mjs <url> <key> <baseline.yml> <outputDir>
import fs from 'node:fs';
import { register } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.MCP_SDK_ROOT || path.join(here, 'node_modules');
const cli = path.join(root, '@modelcontextprotocol/conformance/dist/index.js');
const [url, key, baseline, outputDir] = process.argv.slice(2);

// The suite imports fs.globSync, which Node gained only in 22; on older
// versions its import of fs is answered by fs plus a small stand-in, enough
// for the one pattern it uses (every file of a name below a folder).
if (typeof fs.globSync !== 'function') {
    const shim = `
import * as fs from 'node:fs';
import path from 'node:path';
export * from 'node:fs';
export default fs.default;
export function globSync(pattern, options = {}) {
    const cwd = options.cwd ?? process.cwd();
    const name = pattern.split('/').pop();
    const found = [];
    const walk = (dir) => {
        let entries = [];
        try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return; }
        for (const e of entries) {
            const p = path.join(dir, e.name);
            if (e.isDirectory()) walk(p);
            else if (e.name === name) found.push(path.relative(cwd, p));
        }
    };
    walk(cwd);
    return found;
}`;
    const shimUrl = 'data:text/javascript,' + encodeURIComponent(shim);
    const hooks = `
export async function resolve(specifier, context, next) {
    if ((specifier === 'fs' || specifier === 'node:fs') && context.parentURL?.includes('/@modelcontextprotocol/conformance/'))
        return { url: ${JSON.stringify(shimUrl)}, shortCircuit: true };
    return next(specifier, context);
}`;
    register('data:text/javascript,' + encodeURIComponent(hooks));
}

const plainFetch = globalThis.fetch;
globalThis.fetch = (input, init = {}) => {
    const headers = new Headers(init.headers);
    headers.set('Authorization', `Bearer ${key}`);
    return plainFetch(input, { ...init, headers });
};

process.argv = [process.argv[0], cli, 'server', '--url', url, '--expected-failures', baseline, '-o', outputDir];
await import(pathToFileURL(cli).href);
