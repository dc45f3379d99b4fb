"""An independent WebSocket client for the bridge test: python3-websockets on asyncio.

Usage: bridge_client.py <bridge URL>. Prints one JSON line per step; exits 0 when every step ran.
"""
import asyncio
import json
import sys

import websockets


async def main(url):
    # A wrong path: the server answers the upgrade with 403 and keeps waiting for the page.
    try:
        async with websockets.connect(url + "x", open_timeout=5):
            print(json.dumps({"wrong_path": "accepted"}))
    except websockets.exceptions.InvalidStatusCode as e:
        print(json.dumps({"wrong_path": e.status_code}))

    async with websockets.connect(url, open_timeout=5, compression=None) as ws:
        await ws.send(json.dumps({"op": "offer", "id": 1, "channels": ["a"]}))
        frames = []
        reply = None
        # The offer's reply and the frame the peer left in the slot, in whatever order the priority gives.
        while reply is None or not frames:
            msg = await asyncio.wait_for(ws.recv(), 5)
            if isinstance(msg, bytes):
                frames.append(msg.hex())
            else:
                reply = json.loads(msg)
        print(json.dumps({"reply": reply}))
        print(json.dumps({"frame": frames[0]}))
        await ws.send(bytes([0]) + b"from python")
        await ws.send(json.dumps({"op": "nope", "id": "end"}))
        print(json.dumps({"last": json.loads(await asyncio.wait_for(ws.recv(), 5))}))


asyncio.run(main(sys.argv[1]))
