// Reads a PMTiles archive over HTTP byte ranges with the npm pmtiles library,
// the way a browser's map does, and prints what it found as one JSON line.
// Usage: node pmtiles_read.cjs <url> <authorization> <z/x/y>...
'use strict';
const { PMTiles, FetchSource } = require('pmtiles');

async function main() {
    const [url, authorization, ...tiles] = process.argv.slice(2);
    const headers = new Headers();
    if (authorization) headers.set('Authorization', authorization);
    const archive = new PMTiles(new FetchSource(url, headers));
    const header = await archive.getHeader();
    const metadata = await archive.getMetadata();
    const found = {};
    for (const zxy of tiles) {
        const [z, x, y] = zxy.split('/').map(Number);
        const tile = await archive.getZxy(z, x, y);
        found[zxy] = tile ? Buffer.from(tile.data).toString('hex') : null;
    }
    console.log(JSON.stringify({
        specVersion: header.specVersion, tileType: header.tileType, minZoom: header.minZoom,
        maxZoom: header.maxZoom, etag: header.etag || '', metadata, tiles: found,
    }));
}

main().catch((error) => {
    console.log(JSON.stringify({ error: String(error && error.message || error) }));
    process.exit(1);
});
