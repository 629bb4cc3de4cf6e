-- The serial-number stock tables, as SQL Server takes them.
-- The SQL Server stand-in (tools/sqlserver-standin --init sql/schema.sql)
-- loads the same file for the tests and the demo. Each table is created only
-- when it is missing, so the file can be run again on an existing database.
--
-- The service reads basic_product and basic_company, appends to sn_record
-- (one row per batch; its identity becomes the fileID of the batch's rows) and
-- sn_code (one row per serial number, each number once), and never updates
-- or deletes.

IF OBJECT_ID(N'dbo.basic_company', N'U') IS NULL
BEGIN
  CREATE TABLE dbo.basic_company (
    id            INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
    companyPrefix NVARCHAR(50)  NOT NULL,
    name          NVARCHAR(200) NULL,
    createTime    DATETIME2     NOT NULL DEFAULT SYSDATETIME()
  );
END
GO

IF OBJECT_ID(N'dbo.basic_product', N'U') IS NULL
BEGIN
  CREATE TABLE dbo.basic_product (
    id           INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
    productCode  NVARCHAR(100) NOT NULL,
    productName  NVARCHAR(200) NULL,
    packageRules NVARCHAR(MAX) NULL,   -- JSON array of Rescode rules
    companyId    INT           NULL,   -- basic_company.id
    plantId      INT           NULL,
    estate       INT           NOT NULL DEFAULT 0,  -- 3: taking part in replenishment
    createTime   DATETIME2     NOT NULL DEFAULT SYSDATETIME()
  );
  CREATE INDEX IX_basic_product_estate ON dbo.basic_product(estate);
END
GO

IF OBJECT_ID(N'dbo.sn_record', N'U') IS NULL
BEGIN
  CREATE TABLE dbo.sn_record (
    id         INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
    dataID     INT            NOT NULL DEFAULT 0,  -- block number: sum(amount) before the batch / 50000
    plantId    INT            NOT NULL DEFAULT 0,
    resCode    NVARCHAR(50)   NOT NULL,            -- GTIN, or company prefix for Type 1 rules
    typeFlag   INT            NOT NULL DEFAULT 0,
    amount     INT            NOT NULL DEFAULT 0,
    freeAmount INT            NOT NULL DEFAULT 0,
    SNFile     NVARCHAR(1000) NULL,                -- request archive file of the raw answer
    createTime DATETIME2      NOT NULL DEFAULT SYSDATETIME()
  );
  CREATE INDEX IX_sn_record_resCode ON dbo.sn_record(resCode);
END
GO

IF OBJECT_ID(N'dbo.sn_code', N'U') IS NULL
BEGIN
  CREATE TABLE dbo.sn_code (
    id      BIGINT IDENTITY(1,1) NOT NULL PRIMARY KEY,
    dataID  INT           NOT NULL,
    resCode NVARCHAR(50)  NOT NULL,
    fileID  INT           NOT NULL,   -- sn_record.id of the batch
    code    NVARCHAR(200) NOT NULL,   -- the serial number as received
    snCode  NVARCHAR(200) NOT NULL    -- the short serial number
  );
  CREATE INDEX IX_sn_code_fileID ON dbo.sn_code(fileID);
END
GO

-- A serial number is stored once: a batch that brings one already stored
-- fails whole. Created separately, so that an existing database gets it too
-- (it fails there while the table holds a number twice).
IF NOT EXISTS (SELECT 1 FROM sys.indexes
               WHERE name = N'UX_sn_code_code' AND object_id = OBJECT_ID(N'dbo.sn_code'))
  CREATE UNIQUE INDEX UX_sn_code_code ON dbo.sn_code(code);
GO
