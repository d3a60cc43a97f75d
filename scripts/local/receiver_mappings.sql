-- Receiver mappings of the local demo, loaded by scripts/run-local after testing/schema.sql:
-- one row per multichain receiver of scripts/local/ledger_accounts.json, its address on the
-- ledger, the destination address it forwards to and the destination chain, e.g.
--   INSERT INTO multichain_receiver_devnet (pda_address, destination_address, chain_id)
--   VALUES ('<receiver address>', '0x...', 1)
-- Same rules as testing/schema.sql: every statement ends with a semicolon at the end of a line.

-- The demo receiver of scripts/demo-deposit: 2.5 USDC waiting to go to 0x742d...f44e on chain 1.
INSERT INTO multichain_receiver_devnet (pda_address, destination_address, chain_id)
VALUES ('4GvFu966yW1hUu9VMrcLmsw2We5RWYexbXUX4i5diAUN', '0x742d35cc6634c0532925a3b844bc454e4438f44e', 1);
