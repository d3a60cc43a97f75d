#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/) from the texts the tests use. Run again after
changing a seed; the files are kept in the repository."""

import base64
import os
import pathlib
import struct
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
KEY = "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T"
OWNER = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf"
BLOCKHASH = "GHtXQBsoZHVnNFa9YevAzFr17DJjgHXk3ycTKD5xD3Zi"


def zstd(data: bytes, *args: str) -> bytes:
    return subprocess.run(["zstd", "-q", "-c", *args], input=data, capture_output=True, check=True).stdout


def write(target: str, seeds: dict) -> None:
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data.encode() if isinstance(data, str) else data)


ENVELOPE = (
    '{"accounts": ["7vQkT3mWcP9xHn2RbZ5yJ8fLd4GsEaKu6NtYpXqBr1Mw", "Gk4nP8wRt2ZcVx7HbQm5JyLf3DsEa9KuWn6TpYqXr2Bv"],'
    ' "quorix_tx_id": "5Kd9XwQ2mTr7HbZp3VnJy8Lf4GdSaEu6TkNwYqPr2Cx7", "instructions": {"Bridge": {"Deposit": 0}},'
    ' "program_id": "BrdgPrgm5Zq3XyVw7KcTn8HjRfLmUa2EsD4GpWx6Yt9N", "ix_data": [4, 17, 250, 0]}'
)


def event(source: str, attributes: str) -> str:
    return ('{"event_payload_publishing_source": "%s", "span_id": "a3f1c07e9b2d4586", "parent_span_id": null,'
            ' "started_at_ms": 1718000000000, "ended_at_ms": 1718000000350, "name": "deposit", "error": null,'
            ' "is_trace_terminating": false, "attributes": %s}' % (source, attributes))


META = ('{"err":null,"status":{"Ok":null},"fee":5000,"preBalances":[100,0,1],"postBalances":[95,0,1],'
        '"innerInstructions":[{"index":0,"instructions":[{"programIdIndex":1,"accounts":[0],"data":"x","stackHeight":2}]}],'
        '"logMessages":["Program 1 invoke [1]","Program 1 success"],'
        '"preTokenBalances":[{"accountIndex":1,"mint":"M","uiTokenAmount":{"uiAmount":null,"decimals":6,"amount":"0",'
        '"uiAmountString":"0"},"owner":"O","programId":"T"}],"postTokenBalances":[],'
        '"rewards":[{"pubkey":"K","lamports":-5,"postBalance":1,"rewardType":"Fee","commission":null}],'
        '"loadedAddresses":{"writable":[],"readonly":[]},"computeUnitsConsumed":150}')
RAW_MESSAGE = ('{"header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1},'
               '"accountKeys":["A","B","C"],"recentBlockhash":"H","instructions":[{"programIdIndex":2,"accounts":[0,1],'
               '"data":"3Bxs"}]}')


def account(data: str) -> str:
    return '{"lamports":5,"data":%s,"owner":"%s","executable":false,"rentEpoch":18446744073709551615,"space":3}' % (
        data, OWNER)


def main() -> None:
    zframe = base64.b64encode(zstd(bytes(range(40)))).decode()
    two = base64.b64encode(zstd(b"\x01\x02") + zstd(b"\x09" * 300)).decode()

    write("json", {
        "object": '{"kind":1,"inner":{"name":"a","count":5,"values":[1,-2]},"list":[],"ratio":1.5,"raw":null}',
        "array": '[{"name":"x","count":null},["y",1,[3]],1e5,-0.0,"\\u00e9\\n",true,false,null]',
        "numbers": "[0, -1, 18446744073709551615, -9223372036854775808, 1.7976931348623157e308, 5e-324, 0e10]",
        "repeated": '{"a":1,"b":{"x":[1]},"a":{"n":2},"c":3}',
        "nested": "[[[[[[[[]]]]]]]]",
    })
    write("message_body", {
        "deposit": event("QuorixProgramIndexer", ENVELOPE),
        "other_source": event("DepositIndexer", "null"),
        "array_form": '["QuorixProgramIndexer","s",null,1,2,"n",null,true,%s]' % ENVELOPE,
    })
    answers = {
        "account_zstd": b"\x00" + ('{"context":{"slot":5,"apiVersion":"2.1.6"},"value":%s}' % account('["%s","base64+zstd"]' % zframe)).encode(),
        "account_base64": b"\x00" + ('{"context":{"slot":5},"value":%s}' % account('["AQID","base64"]')).encode(),
        "account_legacy": b"\x00" + ('[{"slot":5},%s]' % account('"2VfUX"')).encode(),
        "account_parsed": b"\x00" + ('{"context":{"slot":5},"value":%s}' % account('{"program":"token","parsed":{"x":1},"space":3}')).encode(),
        "keyed": b"\x01" + ('[{"pubkey":"%s","account":%s},{"pubkey":"%s","account":%s}]' % (
            KEY, account('["%s","base64+zstd"]' % two), KEY, account('["AQ==","base64"]'))).encode(),
        "keyed_context": b"\x01" + ('{"context":{"slot":3},"value":[{"pubkey":"%s","account":%s}]}' % (KEY, account('["AQ==","base58"]'))).encode(),
        "blockhash": b"\x02" + ('{"context":{"slot":1},"value":{"blockhash":"%s","lastValidBlockHeight":300}}' % BLOCKHASH).encode(),
        "balance": b"\x02" + b'{"context":{"slot":1},"value":7}',
        "transaction_base64": b"\x03" + ('{"slot":5,"transaction":["AQAB","base64"],"meta":%s,"version":"legacy","blockTime":1700000000}' % META).encode(),
        "transaction_json": b"\x03" + ('{"slot":5,"transaction":{"signatures":["S"],"message":%s},"meta":%s,"version":0}' % (RAW_MESSAGE, META)).encode(),
        "error_unhealthy": b"\x04" + b'{"code":-32005,"message":"Node is unhealthy","data":{"numSlotsBehind":10}}',
        "error_preflight": b"\x04" + b'{"code":-32002,"message":"m","data":{"err":{"InstructionError":[0,{"Custom":1}]},"logs":["a"],"accounts":null,"unitsConsumed":5}}',
        "error_bad": b"\x04" + b'{"message":"m"}',
        "simulation": b"\x05" + ('{"err":null,"logs":["a","b"],"accounts":[null,%s],"unitsConsumed":5,"returnData":{"programId":"P","data":["AQ==","base64"]}}' % account('["AQ==","base64"]')).encode(),
    }
    write("rpc_answer", answers)
    write("zstd_frames", {
        "one": b"\xff\xff" + zstd(bytes(range(40))),
        "two": b"\x01\x00" + zstd(b"\x01\x02") + zstd(b"\x09" * 300),
        "checked": b"\xff\xff" + zstd(bytes(1000), "--check"),
        "no_size": b"\x10\x00" + zstd(b"\x01"),
        "skippable": b"\xff\xff" + struct.pack("<II", 0x184D2A50, 3) + b"abc" + zstd(b"z"),
    })
    write("text_encodings", {
        "base64": "AQID", "padded": "AAE=", "pubkey": KEY, "blockhash": BLOCKHASH,
        "signature": "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW",
        "zeros": "1111",
    })
    mint = bytearray(82)
    mint[0:4] = b"\x01\x00\x00\x00"
    mint[44] = 6
    mint[45] = 1
    name, symbol, uri = b"USD Coin", b"USDC", b"https://x"
    entries = [(b"derived_from", b"1"), (b"1", b"0xA0b8")]
    meta = bytes(32) + bytes(32)
    for text in (name, symbol, uri):
        meta += struct.pack("<I", len(text)) + text
    meta += struct.pack("<I", len(entries))
    for k, v in entries:
        meta += struct.pack("<I", len(k)) + k + struct.pack("<I", len(v)) + v
    extended = bytes(mint) + bytes(165 - 82) + b"\x01" + struct.pack("<HH", 19, len(meta)) + meta
    token = bytearray(165)
    token[108] = 1
    request = bytearray(672)
    request[0] = 1
    write("account_bytes", {
        "mint_metadata": b"\x00" + extended,
        "token_account": b"\x01" + bytes(token),
        "request": b"\x02" + bytes(request),
        "metadata": b"\x03" + meta,
    })
    write("event_stream", {
        "trace": 'event: trace\ndata: {"is_trace_terminating":false}\n\ndata: {"is_trace_terminating":true,"error":null}\n\n',
        "crlf": "\xef\xbb\xbf: comment\r\nid: 7\r\ndata: a\r\ndata: b\r\n\r\nretry: 5\r\ndata: c",
        "cr": "data:x\rdata: y\r\r",
    })
    write("body_text", {
        "utf8": 'application/json; charset=utf-8\n{"error":"already claimed"}',
        "latin1": "text/plain; charset=iso-8859-1\ncaf\xe9",
        "utf16": b"text/plain; charset=utf-16le\na\x00b\x00",
        "bom": b"\n\xff\xfeh\x00i\x00",
        "none": "plain body",
    })
    write("dotenv", {
        "env": "# settings\nexport RPC_URL=http://127.0.0.1:8899\nNETWORK = devnet # comment\n"
               "PAYER_KEYPAIR='abc def'\nQUOTED=\"a\\nb \\\"c\\\" \\$x\"\nEMPTY=\n",
    })
    write("options", {
        "env": "\0".join(["--rpc-url", "http://127.0.0.1:8899", "@@@", "=EXCHANGE_NAME=x", "=QUEUE_NAME=q",
                           "=WITHDRAWAL_CLAIM_API_URL=http://c", "=SUBSIDY_PAYER_KEYPAIR=k",
                           "=INTENT_EXECUTION_EXCHANGE=i", "--subsidy-percentage=50"]),
        "secret_flag": "\0".join(["@", "postgres://u:", "--replay-mode", "@@", "x", "--help"]),
        "bad": "\0".join(["@", "postgress://u:", "--databse-url=x", "positional"]),
    })
    write("urls", {
        "postgres": b"\x00postgres\0caldreth\0db.example:5432/bridge?sslmode=require",
        "typo": b"\x00postgress\0user\0127.0.0.1:5432/db",
        "query": b"\x01postgresql\0u\0h/d",
        "keywords": b"\x02host=h\0user=u\0dbname=d",
        "quoted": b"\x03host=h\0port=5\0sslmode=disable",
        "amqp": b"\x00amqps\0guest\0broker:5671/%2f?heartbeat=10",
        "clickhouse": b"\x00https\0default\0ch.example:8443/metrics",
    })


if __name__ == "__main__":
    main()
