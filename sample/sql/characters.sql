-- The sample world's table; vault's scripts load, create and save these rows.
-- gcid is the character key: (area id << 32) | character id.
CREATE TABLE IF NOT EXISTS characters (
  gcid     BIGINT UNSIGNED NOT NULL PRIMARY KEY,
  nick     VARCHAR(64) NOT NULL,
  map_id   INT UNSIGNED NOT NULL,
  x        FLOAT NOT NULL,
  y        FLOAT NOT NULL,
  created  TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  saved_at TIMESTAMP NULL,
  saves    INT UNSIGNED NOT NULL DEFAULT 0,     -- saves applied so far
  loads    INT UNSIGNED NOT NULL DEFAULT 0,     -- logins that loaded the row: the generation a save names
  save_order INT UNSIGNED NOT NULL DEFAULT 0    -- state order of the last save applied: an older one is refused
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
-- Tables made before these counters existed (a row without an order is at 0: every ordered save is newer).
ALTER TABLE characters ADD COLUMN IF NOT EXISTS saves INT UNSIGNED NOT NULL DEFAULT 0;
ALTER TABLE characters ADD COLUMN IF NOT EXISTS loads INT UNSIGNED NOT NULL DEFAULT 0;
ALTER TABLE characters ADD COLUMN IF NOT EXISTS save_order INT UNSIGNED NOT NULL DEFAULT 0;
