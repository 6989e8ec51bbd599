-- Who may do what in a PostgreSQL record database: two roles, an
-- operator's and an engineer's, that read every table and write none. Every
-- write is a function of the database's owner (SECURITY DEFINER, with a
-- fixed search_path), which takes exactly the tool's steps and appends the
-- trail itself, in the same transaction:
--
--   vesk_begin_board, vesk_take_address   a new record, running, written by
--       the caller's login; its address from the pool's range (never an
--       address that left a pool before or that a record holds); an
--       operator's only for a released job that still runs (or a verify)
--   vesk_finish_board, vesk_close_orphan  a running record completed (or
--       closed as interrupted) once, only by the login that began it; the
--       server appends its trail entry
--   vesk_unit_report_pending, vesk_unit_report_written   the queue of unit
--       reports still to be written
--   vesk_record_scan                      a scanned code that programmed no
--       board (refused, or lost on its way to a port), put on record
--   vesk_release_job, vesk_retire_job     (engineer) a job released or
--       retired, the time and login the server's own (now(), session_user),
--       the image's bytes checked against its SHA-256
--   vesk_add_pool, vesk_spend             (engineer) a pool made, over no
--       other; a series' given addresses spent
--
-- The tables' constraints keep a pool's range (its next address within it),
-- a record's result and an address's state to what the tool writes. Only the
-- owner (who runs this script) may write the tables directly or delete.
--
-- Run it once as the database's owner, after a first vesk-cli command made
-- the tables with that owner's login (for example `vesk-cli pool list --db
-- postgresql://owner@server/vesk`), and again after an upgrade of the
-- tool's schema:
--   psql postgresql://owner@server/vesk -f roles.sql
-- Then give each person a login in one of the roles:
--   CREATE ROLE line3 LOGIN PASSWORD '...' IN ROLE vesk_operator;
--   CREATE ROLE alice LOGIN PASSWORD '...' IN ROLE vesk_engineer;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vesk_operator') THEN
        CREATE ROLE vesk_operator NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vesk_engineer') THEN
        CREATE ROLE vesk_engineer NOLOGIN;
    END IF;
END
$$;
GRANT vesk_operator TO vesk_engineer;

-- Every role reads every table, and writes none (what an earlier version of
-- this script granted is taken back).
REVOKE INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER
    ON schema_version, boards, pools, addresses, jobs, trail, trail_head, unit_reports, scans
    FROM vesk_operator, vesk_engineer, PUBLIC;
REVOKE USAGE ON SEQUENCE boards_id_seq, scans_id_seq FROM vesk_operator, vesk_engineer;
GRANT SELECT ON schema_version, boards, pools, addresses, jobs, trail, trail_head, unit_reports, scans TO vesk_operator;

-- A station: a board's record begun (its address taken) and completed, a
-- record left by a process that died closed, a unit report queued.
GRANT EXECUTE ON FUNCTION vesk_begin_board, vesk_take_address, vesk_finish_board, vesk_close_orphan,
    vesk_unit_report_pending, vesk_unit_report_written, vesk_record_scan TO vesk_operator;
-- An engineer: jobs released and retired, pools made, a series moved into
-- a pool (the functions check the role themselves too).
GRANT EXECUTE ON FUNCTION vesk_release_job, vesk_retire_job, vesk_add_pool, vesk_spend TO vesk_engineer;

-- The row rules of an earlier version of this script: the functions keep
-- them now.
DROP POLICY IF EXISTS boards_read ON boards;
DROP POLICY IF EXISTS boards_write ON boards;
DROP POLICY IF EXISTS boards_complete ON boards;
ALTER TABLE boards DISABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS jobs_read ON jobs;
DROP POLICY IF EXISTS jobs_release ON jobs;
DROP POLICY IF EXISTS jobs_retire ON jobs;
ALTER TABLE jobs DISABLE ROW LEVEL SECURITY;
