-- The ClickHouse table of caldreth's events (the default of --clickhouse-table-name). The service
-- creates nothing: create it once before the first start. Both kinds of row go here, told apart
-- by event_type ('DEPOSIT' or 'STATUS_CHANGE'); each insert names only its own columns, so every
-- other column has a default. event_time is filled by the server when a row arrives.
CREATE TABLE IF NOT EXISTS deposit_events (
    event_type              String,
    event_time              DateTime DEFAULT now(),
    network                 String,

    quorix_tx_id            String  DEFAULT '',
    source_tx_id            String  DEFAULT '',
    source_chain_id         UInt32  DEFAULT 0,
    destination_chain_id    UInt32  DEFAULT 0,
    mint_address            String  DEFAULT '',
    multichain_receiver_pda String  DEFAULT '',
    destination_address     String  DEFAULT '',
    mint_origin_address     String  DEFAULT '',
    deposit_amount_raw      String  DEFAULT '',
    deposit_amount_f64      Float64 DEFAULT 0,
    processing_duration_ms  UInt64  DEFAULT 0,

    withdrawal_request_pda  String  DEFAULT '',
    chain_id                UInt32  DEFAULT 0,
    previous_status         String  DEFAULT '',
    new_status              String  DEFAULT '',
    retry_count             Int32   DEFAULT 0,
    error_message           String  DEFAULT '',
    quorix_tx_signature     String  DEFAULT '',
    deposit_tx_signature    String  DEFAULT ''
)
ENGINE = MergeTree()
PARTITION BY toYYYYMM(event_time)
ORDER BY (event_type, event_time);
