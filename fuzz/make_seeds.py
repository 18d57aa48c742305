#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (fuzz/corpus/<target>/): small valid inputs of every
reader and a few near misses. The files are kept in the repository; run this again only to change
them."""
import io
import os
import stat
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def zip_bytes(members, compression=zipfile.ZIP_STORED, unix=False):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', compression) as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = compression
            if unix:
                info.create_system = 3
                info.external_attr = (stat.S_IFREG | mode) << 16
            z.writestr(info, data)
    return buf.getvalue()


# socket.io / Engine.IO text frames (after the leading '4' of a message) and dialled addresses.
for i, text in enumerate([
        '2["inject:request",{"text":"hello","request_id":"r1"}]',
        '213["pc:register",{"token":"t"}]',
        '37[{"token":"tok","pc_id":"p","room_uuid":"r","connectedMobiles":[]}]',
        '0{"sid":"abc"}',
        '0/admin,{"sid":"abc"}',
        '4{"message":"not authorized"}',
        '1',
        '51-["upload",{"_placeholder":true,"num":0}]',
        '2/chat,["a",1,2.5,null,true,{"b":[]}]',
        '{"sid":"s","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000}',
        'https://relay.example.test:8443/socket.io/?token=x',
        'ws://[::1]:41879',
        '2["x",' + '[' * 40 + ']' * 40 + ']',
]):
    put('socketio_packet', f'seed-{i:02d}', text)

# Event bodies and acknowledgements as JSON.
for i, text in enumerate([
        '{"text":"hello world","request_id":"r1","entry_id":"e1","source":"stt"}',
        '{"text":"","image_b64":"iVBORw0KGgo=","image_mime":"image/png","deferred":true,"inject_origin":"phone"}',
        '{"text":1}',
        '{"token":"tok","pc_id":"pc-1","room_uuid":"room","pcid":"123456789","connectedMobiles":[{"mobile_id":"m1","device_label":"Phone"}]}',
        '{"ok":false,"error":"TOKEN_REVOKED"}',
        '{"mobiles":[{"mobile_id":"m1","device_label":"Phone","last_seen":1700000000000,"online":true},{},3]}',
        '[{"token":"t"}]',
]):
    put('wire_payloads', f'seed-{i:02d}', text)

put('typed_ledger', 'seed-00', '{"entries":[{"request_id":"r1","mode":"clipboard"},'
    '{"request_id":"u1","mode":"sendinput","submission_uncertain":true,"recorded_at_ms":1700000000123}]}')
put('typed_ledger', 'seed-01', '{"version":2,"entries":[{"mode":"x","extra":[1],"request_id":"a","submission_uncertain":false}]}')
put('typed_ledger', 'seed-02', '{"entries":[{"request_id":"a","request_id":"b","mode":"m"}]}')
put('typed_ledger', 'seed-03', '{"entries":[]}')

put('credentials', 'seed-00', '{"device_name":"Desk","client_instance_id":"pc-1"}')
put('credentials', 'seed-01', '{"device_name":"D","client_instance_id":"pc-1","token":"t","pc_id":"p","room_uuid":"r"}')
put('credentials', 'seed-02', ' {"room_uuid":"r","token":null,"device_name":"D","client_instance_id":"c","extra":{"token":1}} ')
put('credentials', 'seed-03', b'SVDP\x01' + bytes(12) + bytes(16) + b'{"device_name":"D"}')

put('preferences', 'seed-00', '{\n  "auto_check": true,\n  "last_success_check": "2024-01-02T03:04:05Z",\n  "ignored_version": null\n}')
put('preferences', 'seed-01', '{"auto_check":false,"ignored_version":"0.4.0","auto_check":true}')
put('preferences', 'seed-02', '{"clipboard_pinned":["wechat","Foo","foo"]}')
put('preferences', 'seed-03', '{"version":3,"clipboard_pinned":[],"x":{"y":1}}')

png = bytes.fromhex('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489'
                    '0000000d4944415478da63f8cfc0f01f0005000201a5f4c5b60000000049454e44ae426082')
records = ('{"format":"jnl","version":1}\r\n{"id":"a","text":"hello"}\n  \n'
           '{"id":"b","text":"bad \xff utf-8"}\r\r\n').encode('latin-1')
timeline = zip_bytes([('records.jsonl', records, 0o644), ('README.txt', b'not imported', 0o644),
                      ('att/a.png', png, 0o644), ('../evil.png', png, 0o644)])
put('timeline_records', 'seed-00', timeline)
put('timeline_records', 'seed-01', zip_bytes([('records.jsonl', records, 0o644)], zipfile.ZIP_DEFLATED))
put('timeline_records', 'seed-02', records)
put('zip_reader', 'seed-00', timeline)
put('zip_reader', 'seed-01', zip_bytes([('a.txt', b'a' * 300, 0o644), ('dir/b.bin', bytes(range(256)), 0o600)],
                                       zipfile.ZIP_DEFLATED, unix=True))
put('zip_reader', 'seed-02', zip_bytes([]))

top = 'Sorvane-portable/'
tree = [(top + 'sorvane', b'\x7fELF program', 0o755), (top + 'node', b'\x7fELF node', 0o755),
        (top + 'resources/server.js', b'console.log(1)', 0o644),
        (top + 'resources/package.json', b'{}', 0o644),
        (top + 'resources/node_modules/sherpa-onnx-node/package.json', b'{}', 0o644),
        (top + 'resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node', b'\x7fELF', 0o644)]
put('update_staging', 'seed-00', zip_bytes(tree, zipfile.ZIP_DEFLATED, unix=True))
put('update_staging', 'seed-01', zip_bytes(tree, zipfile.ZIP_STORED, unix=True))
put('update_staging', 'seed-02', zip_bytes(tree[:2] + [('Other/x', b'x', 0o644)], zipfile.ZIP_DEFLATED))
put('update_staging', 'seed-03', zip_bytes([(top + '../../escape', b'x', 0o644)], zipfile.ZIP_STORED, unix=True))
