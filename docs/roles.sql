-- Who may do what in a PostgreSQL record database, by the server's own
-- access rules: two roles, an operator's and an engineer's.
--
-- An operator (a line's station) reads everything, writes a board's record
-- and completes it while it runs, takes addresses from pools, and adds to
-- the trail. It programs boards only with a released job. It may not
-- release or retire jobs, make or change pools, or change a record once it
-- is complete: the server refuses it.
-- An engineer may do what an operator does, and release and retire jobs and
-- make pools. Neither may delete anything; only the database's owner (who
-- runs this script) may.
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

-- Every role reads every table.
GRANT SELECT ON schema_version, boards, pools, addresses, jobs, trail, trail_head, unit_reports TO vesk_operator;

-- A station: a board's record written and completed, an address taken.
GRANT INSERT, UPDATE ON boards TO vesk_operator;
GRANT USAGE ON SEQUENCE boards_id_seq TO vesk_operator;
GRANT INSERT, UPDATE (state, board_id, taken) ON addresses TO vesk_operator;
GRANT UPDATE (next_mac) ON pools TO vesk_operator;
GRANT INSERT ON trail TO vesk_operator;
GRANT UPDATE (seq, chain) ON trail_head TO vesk_operator;
-- A unit report that could not be written waits on this list until it is.
GRANT INSERT, DELETE ON unit_reports TO vesk_operator;
-- A scanned code that programmed no board (refused or lost) is put on record.
GRANT SELECT, INSERT ON scans TO vesk_operator;
GRANT USAGE ON SEQUENCE scans_id_seq TO vesk_operator;

-- An engineer: jobs released and retired, pools made.
GRANT INSERT, UPDATE (retired, retired_by) ON jobs TO vesk_engineer;
GRANT INSERT ON pools TO vesk_engineer;

-- A record may be changed only while it runs (its completion); one that is
-- complete stays as it was written. A job may be retired once, never
-- brought back. The owner is not bound by these rows' rules.
ALTER TABLE boards ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS boards_read ON boards;
DROP POLICY IF EXISTS boards_write ON boards;
DROP POLICY IF EXISTS boards_complete ON boards;
CREATE POLICY boards_read ON boards FOR SELECT USING (true);
-- An operator programs boards only with a released job (station --job):
-- a board's record without a job is refused before anything is sent, save
-- a verify, which writes nothing. An engineer may program any image.
CREATE POLICY boards_write ON boards FOR INSERT
    WITH CHECK (result = 'running' AND (job IS NOT NULL OR command = 'verify'
                                        OR pg_has_role(current_user, 'vesk_engineer', 'MEMBER')));
CREATE POLICY boards_complete ON boards FOR UPDATE USING (result = 'running') WITH CHECK (true);

ALTER TABLE jobs ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS jobs_read ON jobs;
DROP POLICY IF EXISTS jobs_release ON jobs;
DROP POLICY IF EXISTS jobs_retire ON jobs;
CREATE POLICY jobs_read ON jobs FOR SELECT USING (true);
CREATE POLICY jobs_release ON jobs FOR INSERT WITH CHECK (retired IS NULL);
CREATE POLICY jobs_retire ON jobs FOR UPDATE USING (retired IS NULL) WITH CHECK (retired IS NOT NULL);
