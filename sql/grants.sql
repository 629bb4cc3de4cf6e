-- A least-privilege login for the snstock service.
--
-- Run once as a member of sysadmin or securityadmin (and db_owner of the
-- stock database), with sqlcmd variables for the names and the password:
--
--   sqlcmd -S db1,1433 -E -i grants.sql \
--     -v Database="stock" Login="snstock" Password="<a strong password>"
--
-- (SSMS: Query > SQLCMD Mode, and three lines such as :setvar Database "stock"
-- at the top instead of -v.) Put the same login and password into [database]
-- of /etc/snstock/config.toml.
--
-- What the service does with it, and nothing more:
--   basic_product, basic_company   SELECT         the active products, their companies
--   sn_record, sn_code             SELECT, INSERT the free amounts; one row per batch
--                                                 and one per serial number (the batch
--                                                 identity is read back in the same
--                                                 statement); the journal's recovery
--                                                 looks a batch up by SNFile
--   INFORMATION_SCHEMA.COLUMNS     (no grant)     the column names of the four tables;
--                                                 SQL Server shows a user the metadata
--                                                 of the tables it may SELECT from
--   sp_getapplock, sp_releaseapplock,
--   sp_executesql, HAS_PERMS_BY_NAME (no grant)   public in every database: the
--                                                 one-replenisher lock (owner: the
--                                                 session), parameterised statements,
--                                                 the --check of the insert right
-- The service never updates or deletes a row and never changes the schema, so
-- the login gets no UPDATE, DELETE, ALTER or role membership.

:on error exit

USE [master];
GO
IF SUSER_ID(N'$(Login)') IS NULL
  CREATE LOGIN [$(Login)] WITH PASSWORD = N'$(Password)', CHECK_POLICY = ON,
    CHECK_EXPIRATION = OFF, DEFAULT_DATABASE = [$(Database)];
GO

USE [$(Database)];
GO
IF DATABASE_PRINCIPAL_ID(N'$(Login)') IS NULL
  CREATE USER [$(Login)] FOR LOGIN [$(Login)] WITH DEFAULT_SCHEMA = [dbo];
GO

GRANT SELECT ON OBJECT::dbo.basic_product TO [$(Login)];
GRANT SELECT ON OBJECT::dbo.basic_company TO [$(Login)];
GRANT SELECT, INSERT ON OBJECT::dbo.sn_record TO [$(Login)];
GRANT SELECT, INSERT ON OBJECT::dbo.sn_code TO [$(Login)];
GO

-- What the login may do now; expect SELECT on four tables and INSERT on two.
EXECUTE AS LOGIN = N'$(Login)';
SELECT t.name AS table_name,
       HAS_PERMS_BY_NAME(N'dbo.' + t.name, N'OBJECT', N'SELECT') AS can_select,
       HAS_PERMS_BY_NAME(N'dbo.' + t.name, N'OBJECT', N'INSERT') AS can_insert,
       HAS_PERMS_BY_NAME(N'dbo.' + t.name, N'OBJECT', N'UPDATE') AS can_update,
       HAS_PERMS_BY_NAME(N'dbo.' + t.name, N'OBJECT', N'DELETE') AS can_delete
FROM sys.tables AS t
WHERE t.name IN (N'basic_product', N'basic_company', N'sn_record', N'sn_code');
REVERT;
GO
