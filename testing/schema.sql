-- The PostgreSQL tables caldreth works on. The service creates no table, index or constraint:
-- create these once, before its first start. The names are the defaults of the options
-- --multichain-receiver-table, --withdrawal-requests-table and --subsidy-payments-table; with
-- other names, change them here (letters, digits and "_" only, a letter or "_" first).
--
-- The tests and scripts/run-local load this file statement by statement: every statement ends
-- with a semicolon at the end of a line, and no comment holds one.

-- Receiver mappings, written by other systems and only read by caldreth: where a multichain
-- receiver account forwards to. At most one row per receiver.
CREATE TABLE IF NOT EXISTS multichain_receiver_devnet (
    pda_address         TEXT    PRIMARY KEY,
    destination_address TEXT    NOT NULL,
    chain_id            INTEGER NOT NULL
);

-- Withdrawal requests: one row per forwarded deposit (and per replacement of an expired or
-- claimed request), followed by the withdrawal monitor until it ends. deposit_tx_signature is
-- the conflict target of the insert, so a redelivered deposit writes nothing; rows made by a
-- replacement carry no deposit, and NULLs never conflict (PostgreSQL's default).
CREATE TABLE IF NOT EXISTS withdrawal_requests_devnet (
    withdrawal_request_pda   TEXT        PRIMARY KEY,
    multichain_receiver_pda  TEXT        NOT NULL,
    quorix_tx_signature      TEXT        NOT NULL,
    chain_id                 INTEGER     NOT NULL,
    status                   TEXT        NOT NULL,
    valid_till               BIGINT      NOT NULL,
    error_message            TEXT,
    retry_count              INTEGER     DEFAULT 0,
    next_retry_at            TIMESTAMPTZ,
    reprocessed_to_pda       TEXT,
    reprocessed_tx_signature TEXT,
    deposit_tx_signature     TEXT,
    created_at               TIMESTAMP   NOT NULL DEFAULT NOW(),
    updated_at               TIMESTAMP   NOT NULL DEFAULT NOW(),
    CONSTRAINT withdrawal_requests_devnet_deposit_tx_signature_key UNIQUE (deposit_tx_signature)
);

-- The monitor's queries: one status at a time, PENDING by age, the others by last update.
CREATE INDEX IF NOT EXISTS withdrawal_requests_devnet_status_created_at_idx
    ON withdrawal_requests_devnet (status, created_at);
CREATE INDEX IF NOT EXISTS withdrawal_requests_devnet_status_updated_at_idx
    ON withdrawal_requests_devnet (status, updated_at);

-- Subsidy payments: one row per subsidy transfer, so that a redelivered deposit is not paid twice.
CREATE TABLE IF NOT EXISTS subsidy_payments_devnet (
    multichain_receiver_pda TEXT    NOT NULL,
    quorix_mint             TEXT    NOT NULL,
    subsidy_amount          BIGINT  NOT NULL,
    quorix_tx_signature     TEXT    NOT NULL,
    chain_id                INTEGER NOT NULL,
    deposit_tx_signature    TEXT,
    CONSTRAINT subsidy_payments_devnet_deposit_tx_signature_key UNIQUE (deposit_tx_signature)
);
