-- The four tables of the bind-agent database, as the tests create them in
-- each scratch database. No foreign keys: fixtures may hold records whose
-- service, account or agent row is missing.
CREATE TABLE services (
  id BIGINT NOT NULL PRIMARY KEY,
  name VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE acc_id (
  id BIGINT NOT NULL PRIMARY KEY,
  snid VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE agents (
  id BIGINT NOT NULL PRIMARY KEY,
  name VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE bind_agen_acc_serv (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  service_id BIGINT NOT NULL,
  accid_id BIGINT NOT NULL,
  agent_id BIGINT NULL,
  status INT NOT NULL DEFAULT 0,
  daily_reset TINYINT NOT NULL DEFAULT 1,
  aktif TINYINT NOT NULL DEFAULT 1,
  daily_reset_at DATETIME NULL,
  deleted_at DATETIME NULL,
  KEY idx_daily_reset_at (daily_reset_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
