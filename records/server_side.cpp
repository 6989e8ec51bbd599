// The writes of a PostgreSQL record database, done by the server: functions
// owned by the schema's owner (SECURITY DEFINER, their search_path fixed)
// that take exactly the tool's steps. The operator's and engineer's roles
// (docs/roles.sql) may read the tables and call these, and write nothing
// else: a record is begun running, with an address from its pool's range
// for a released job; it is completed once, by the login that began it;
// jobs are released and retired with the server's time and login; the trail
// is appended by the server in the same transaction, never by a client.
#include <string>
#include <vector>

#include "records/columns.h"

namespace records {
namespace {

// Each column of a kind's rows as the digest takes it: its name, and the
// column as text (NULL for an empty one).
std::string digestCall(const char* kind) {
    std::string names, values;
    std::string columns = TrailColumns(kind);
    size_t at = 0;
    while (at < columns.size()) {
        size_t end = columns.find(',', at);
        if (end == std::string::npos) end = columns.size();
        std::string name = columns.substr(at, end - at);
        name.erase(0, name.find_first_not_of(' '));
        names += (names.empty() ? "'" : ", '") + name + "'";
        values += (values.empty() ? "CAST(" : ", CAST(") + name + " AS TEXT)";
        at = end + 1;
    }
    return "vesk_digest('" + std::string(kind) + "', ARRAY[" + names + "], ARRAY[" + values + "])";
}

const char kBoardParameters[] =
    "p_started TEXT, p_station TEXT, p_port TEXT, p_device TEXT, p_usb_serial TEXT, p_command TEXT,"
    " p_image_name TEXT, p_image_format TEXT, p_image_size BIGINT, p_image_sha256 TEXT, p_tool_version TEXT,"
    " p_serial TEXT, p_owner TEXT, p_job TEXT, p_job_revision TEXT, p_part TEXT";
const char kBoardArguments[] =
    "p_started, p_station, p_port, p_device, p_usb_serial, p_command, p_image_name, p_image_format, p_image_size,"
    " p_image_sha256, p_tool_version, p_serial, p_owner, p_job, p_job_revision, p_part";

}  // namespace

std::vector<std::string> ServerSideSql(const std::string& schema, long long poolLock) {
    // A function runs with the tables' schema only (and pg_temp last), so
    // that nobody's own objects can stand in for the tables or functions.
    std::string quoted = "\"";
    for (char c : schema) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    const std::string path = " SET search_path = " + quoted + ", pg_temp AS $f$";
    const std::string definer = " SECURITY DEFINER" + path;
    const std::string boardParameters = kBoardParameters, boardArguments = kBoardArguments;
    std::vector<std::string> sql = {
        // What a pool's range may hold; what a record's and an address's
        // state may be; an address's record exists.
        "ALTER TABLE pools DROP CONSTRAINT IF EXISTS pools_range",
        "ALTER TABLE pools ADD CONSTRAINT pools_range CHECK (first_mac >= 0 AND first_mac <= last_mac AND"
        " last_mac <= 281474976710655 AND next_mac >= first_mac AND next_mac <= last_mac + 1)",
        "ALTER TABLE boards DROP CONSTRAINT IF EXISTS boards_result",
        "ALTER TABLE boards ADD CONSTRAINT boards_result CHECK (result IN ('running', 'ok', 'failed', 'differs',"
        " 'interrupted'))",
        "ALTER TABLE addresses DROP CONSTRAINT IF EXISTS addresses_state",
        "ALTER TABLE addresses ADD CONSTRAINT addresses_state CHECK (state IN ('taken', 'ok', 'failed', 'differs',"
        " 'interrupted', 'on-board', 'given-by-series', 'on-record'))",
        "ALTER TABLE addresses DROP CONSTRAINT IF EXISTS addresses_board",
        "ALTER TABLE addresses ADD CONSTRAINT addresses_board FOREIGN KEY (board_id) REFERENCES boards (id) NOT VALID",
        "ALTER TABLE trail_head DROP CONSTRAINT IF EXISTS trail_head_one",
        "ALTER TABLE trail_head ADD CONSTRAINT trail_head_one CHECK (one = 1)",

        "CREATE OR REPLACE FUNCTION vesk_now() RETURNS TEXT LANGUAGE sql VOLATILE" + path +
            " SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') $f$",
        "CREATE OR REPLACE FUNCTION vesk_mac_text(v BIGINT) RETURNS TEXT LANGUAGE sql IMMUTABLE" + path +
            " SELECT upper(substr(h, 1, 2) || ':' || substr(h, 3, 2) || ':' || substr(h, 5, 2) || ':' ||"
            " substr(h, 7, 2) || ':' || substr(h, 9, 2) || ':' || substr(h, 11, 2))"
            " FROM (SELECT lpad(to_hex(v), 12, '0') AS h) x $f$",
        "CREATE OR REPLACE FUNCTION vesk_mac_number(m TEXT) RETURNS BIGINT LANGUAGE sql IMMUTABLE" + path +
            " SELECT CASE WHEN m ~ '^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$'"
            " THEN ('x' || lpad(replace(m, ':', ''), 16, '0'))::bit(64)::bigint END $f$",
        // The digest of a row, as the tool computes it: its kind, then each
        // column that holds a value as name=length:value.
        "CREATE OR REPLACE FUNCTION vesk_digest(p_kind TEXT, p_names TEXT[], p_values TEXT[]) RETURNS TEXT"
        " LANGUAGE plpgsql IMMUTABLE" + path +
            " DECLARE c TEXT := p_kind || E'\\n';"
            " BEGIN"
            "  FOR i IN 1 .. array_length(p_names, 1) LOOP"
            "   IF p_values[i] IS NOT NULL THEN"
            "    c := c || p_names[i] || '=' || octet_length(p_values[i]) || ':' || p_values[i] || E'\\n';"
            "   END IF;"
            "  END LOOP;"
            "  RETURN encode(sha256(convert_to(c, 'UTF8')), 'hex');"
            " END $f$",
        // The trail's next entry for a row written in this transaction, its
        // time the server's; the head locked until the transaction ends.
        "CREATE OR REPLACE FUNCTION vesk_trail(p_kind TEXT, p_subject TEXT) RETURNS VOID LANGUAGE plpgsql" + path +
            " DECLARE d TEXT; prev TEXT; s BIGINT; t TEXT; c TEXT;"
            " BEGIN"
            "  IF p_kind = 'board' THEN"
            "   SELECT " + digestCall("board") + " INTO d FROM boards WHERE id = CAST(p_subject AS BIGINT);"
            "  ELSIF p_kind = 'job' THEN"
            "   SELECT " + digestCall("job") + " INTO d FROM jobs WHERE name || '@' || revision = p_subject;"
            "  ELSE"
            "   SELECT " + digestCall("pool") + " INTO d FROM pools WHERE name = p_subject;"
            "  END IF;"
            "  IF d IS NULL THEN RAISE EXCEPTION 'the % % just written is not there', p_kind, p_subject; END IF;"
            "  SELECT seq, chain INTO s, prev FROM trail_head WHERE one = 1 FOR UPDATE;"
            "  IF NOT FOUND THEN RAISE EXCEPTION 'the trail has no head (trail_head is empty)'; END IF;"
            "  s := s + 1;"
            "  t := vesk_now();"
            "  c := encode(sha256(convert_to(prev || E'\\n' || s || E'\\n' || t || E'\\n' || p_kind || E'\\n' ||"
            "       p_subject || E'\\n' || d, 'UTF8')), 'hex');"
            "  INSERT INTO trail (seq, at, kind, subject, digest, chain) VALUES (s, t, p_kind, p_subject, d, c);"
            "  UPDATE trail_head SET seq = s, chain = c WHERE one = 1;"
            " END $f$",
        // The login is an engineer's: a member of vesk_engineer, or of the
        // tables' owner.
        "CREATE OR REPLACE FUNCTION vesk_engineer() RETURNS BOOLEAN LANGUAGE plpgsql STABLE" + path +
            " BEGIN"
            "  IF pg_has_role(session_user, (SELECT relowner FROM pg_class WHERE oid = 'boards'::regclass), 'MEMBER')"
            "   THEN RETURN true; END IF;"
            "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vesk_engineer') THEN RETURN false; END IF;"
            "  RETURN pg_has_role(session_user, 'vesk_engineer', 'MEMBER');"
            " END $f$",
        "CREATE OR REPLACE FUNCTION vesk_need_engineer(p_what TEXT) RETURNS VOID LANGUAGE plpgsql" + path +
            " BEGIN"
            "  IF NOT vesk_engineer() THEN"
            "   RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',"
            "    MESSAGE = 'permission denied: only an engineer ' || p_what || ' (' || session_user || ' is not one)';"
            "  END IF;"
            " END $f$",
        // A new record, running, written by this login.
        "CREATE OR REPLACE FUNCTION vesk_insert_board(" + boardParameters + ", p_mac TEXT, p_pool TEXT)"
        " RETURNS BIGINT LANGUAGE plpgsql" + path +
            " DECLARE n BIGINT;"
            " BEGIN"
            "  IF p_job IS NOT NULL AND NOT EXISTS (SELECT 1 FROM jobs WHERE name = p_job AND revision = p_job_revision"
            "     AND retired IS NULL) THEN"
            "   RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege', MESSAGE = 'the job ' || p_job || ' revision '"
            "    || coalesce(p_job_revision, '') || ' is not released, or was retired: no board is programmed with it';"
            "  END IF;"
            "  IF p_job IS NULL AND p_command <> 'verify' AND NOT vesk_engineer() THEN"
            "   RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',"
            "    MESSAGE = 'permission denied: an operator programs boards only with a released job (station --job)';"
            "  END IF;"
            "  INSERT INTO boards (started, station, port, device, usb_serial, command, image_name, image_format,"
            "   image_size, image_sha256, mac, pool, result, tool_version, serial, owner, job, job_revision, part, login)"
            "   VALUES (p_started, p_station, p_port, p_device, p_usb_serial, p_command, p_image_name, p_image_format,"
            "   p_image_size, p_image_sha256, p_mac, p_pool, 'running', p_tool_version, p_serial, p_owner, p_job,"
            "   p_job_revision, p_part, session_user) RETURNING id INTO n;"
            "  RETURN n;"
            " END $f$",
        "CREATE OR REPLACE FUNCTION vesk_begin_board(" + boardParameters + ", p_mac TEXT) RETURNS BIGINT"
        " LANGUAGE plpgsql" + definer +
            " BEGIN RETURN vesk_insert_board(" + boardArguments + ", p_mac, NULL); END $f$",
        // An address of the pool's range for a new running record: the one
        // the same board verified on it in its failed attempt before (o_again
        // 1), else the next free one; o_id 0 when the pool is used up.
        "CREATE OR REPLACE FUNCTION vesk_take_address(p_pool TEXT, " + boardParameters +
            ") RETURNS TABLE (o_id BIGINT, o_mac TEXT, o_again INTEGER) LANGUAGE plpgsql" + definer +
            " DECLARE p RECORD; v BIGINT; n BIGINT; held TEXT; latest BIGINT; txt TEXT;"
            " BEGIN"
            "  SELECT * INTO p FROM pools WHERE name = p_pool FOR UPDATE;"
            "  IF NOT FOUND THEN RAISE EXCEPTION 'there is no MAC address pool \"%\"', p_pool; END IF;"
            "  IF p_serial IS NOT NULL THEN"
            "   SELECT b.id, b.mac INTO latest, held FROM boards b WHERE b.serial = p_serial AND b.mac IS NOT NULL"
            "    AND b.mac <> '' ORDER BY b.id DESC LIMIT 1;"
            "   IF vesk_mac_number(held) IS NOT NULL AND EXISTS (SELECT 1 FROM addresses a WHERE a.mac ="
            "      vesk_mac_number(held) AND a.pool = p_pool AND a.board_id = latest AND a.state = 'on-board')"
            "      AND NOT EXISTS (SELECT 1 FROM boards b WHERE b.mac = held AND (b.serial IS NULL OR b.serial <> p_serial))"
            "   THEN"
            "    n := vesk_insert_board(" + boardArguments + ", held, p_pool);"
            "    UPDATE addresses SET state = 'taken', board_id = n, taken = vesk_now()"
            "     WHERE mac = vesk_mac_number(held) AND state = 'on-board';"
            "    o_id := n; o_mac := held; o_again := 1; RETURN NEXT; RETURN;"
            "   END IF;"
            "  END IF;"
            "  v := greatest(p.next_mac, p.first_mac);"
            "  LOOP"
            "   IF p.allow_any = 0 THEN"
            "    IF v = 0 THEN v := 1; END IF;"
            "    IF ((v >> 40) & 1) = 1 THEN v := ((v >> 40) + 1) << 40; END IF;"
            "   END IF;"
            "   IF v > p.last_mac THEN o_id := 0; o_mac := NULL; o_again := 0; RETURN NEXT; RETURN; END IF;"
            "   IF NOT EXISTS (SELECT 1 FROM addresses a WHERE a.mac = v) THEN"
            "    txt := vesk_mac_text(v);"
            "    SELECT b.id INTO n FROM boards b WHERE b.mac = txt LIMIT 1;"
            "    EXIT WHEN NOT FOUND;"
            "    INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (v, p_pool, 'on-record', n, vesk_now())"
            "     ON CONFLICT DO NOTHING;"
            "   END IF;"
            "   v := v + 1;"
            "  END LOOP;"
            "  n := vesk_insert_board(" + boardArguments + ", txt, p_pool);"
            "  INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (v, p_pool, 'taken', n, vesk_now());"
            "  UPDATE pools SET next_mac = v + 1 WHERE name = p_pool;"
            "  o_id := n; o_mac := txt; o_again := 0; RETURN NEXT;"
            " END $f$",
        // A running record completed, once, by the login that began it; its
        // address takes the job's result; the trail takes the record. The
        // same completion given again changes nothing.
        "CREATE OR REPLACE FUNCTION vesk_finish_board(p_id BIGINT, p_ended TEXT, p_result TEXT, p_bank_crcs TEXT,"
        " p_mac TEXT, p_failed_step TEXT, p_sent TEXT, p_received TEXT, p_expected TEXT, p_hint TEXT,"
        " p_duration_ms BIGINT, p_step_ms TEXT, p_on_board BIGINT) RETURNS VOID LANGUAGE plpgsql" + definer +
            " BEGIN"
            "  IF p_result NOT IN ('ok', 'failed', 'differs', 'interrupted') THEN"
            "   RAISE EXCEPTION 'a record ends ok, failed, differs or interrupted (not %)', p_result;"
            "  END IF;"
            "  UPDATE boards SET ended = p_ended, result = p_result, bank_crcs = p_bank_crcs,"
            "   mac = CASE WHEN pool IS NULL THEN p_mac ELSE mac END, failed_step = p_failed_step,"
            "   failure_sent = p_sent, failure_received = p_received, failure_expected = p_expected,"
            "   failure_hint = p_hint, duration_ms = p_duration_ms, step_ms = p_step_ms"
            "   WHERE id = p_id AND result = 'running' AND (login = session_user OR (login IS NULL AND vesk_engineer()));"
            "  IF NOT FOUND THEN"
            // The same completion again: a commit whose answer was lost (its
            // server went away after the commit) is tried again as it was.
            "   IF EXISTS (SELECT 1 FROM boards WHERE id = p_id AND login = session_user AND result = p_result"
            "      AND ended = p_ended) THEN RETURN; END IF;"
            "   RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege', MESSAGE = 'record ' || p_id ||"
            "    ' is not a running record that ' || session_user || ' began: it is not changed';"
            "  END IF;"
            "  UPDATE addresses SET state = CASE WHEN p_result <> 'ok' AND p_on_board <> 0 THEN 'on-board' ELSE p_result END"
            "   WHERE board_id = p_id AND state = 'taken';"
            "  PERFORM vesk_trail('board', CAST(p_id AS TEXT));"
            " END $f$",
        // A running record of this login whose process is gone, closed as
        // interrupted (its address spent); 0 when it is not running.
        "CREATE OR REPLACE FUNCTION vesk_close_orphan(p_id BIGINT, p_hint TEXT) RETURNS INTEGER LANGUAGE plpgsql" +
            definer +
            " BEGIN"
            "  UPDATE boards SET result = 'interrupted', ended = vesk_now(), failure_hint = p_hint"
            "   WHERE id = p_id AND result = 'running' AND (login = session_user OR (login IS NULL AND vesk_engineer()));"
            "  IF NOT FOUND THEN RETURN 0; END IF;"
            "  UPDATE addresses SET state = 'interrupted' WHERE board_id = p_id AND state = 'taken';"
            "  PERFORM vesk_trail('board', CAST(p_id AS TEXT));"
            "  RETURN 1;"
            " END $f$",
        // A pool made (an engineer's): its range within the addresses, over
        // no other pool; the addresses of it that records hold are spent.
        "CREATE OR REPLACE FUNCTION vesk_add_pool(p_name TEXT, p_first BIGINT, p_last BIGINT, p_allow_any BIGINT)"
        " RETURNS VOID LANGUAGE plpgsql" + definer +
            " BEGIN"
            "  PERFORM vesk_need_engineer('makes pools');"
            "  PERFORM pg_advisory_xact_lock(" + std::to_string(poolLock) + ");"
            "  IF EXISTS (SELECT 1 FROM pools WHERE name = p_name OR (first_mac <= p_last AND last_mac >= p_first)) THEN"
            "   RAISE EXCEPTION 'the pool % is refused: its name is taken or its range overlaps another pool', p_name;"
            "  END IF;"
            "  INSERT INTO pools (name, first_mac, last_mac, next_mac, allow_any)"
            "   VALUES (p_name, p_first, p_last, p_first, CASE WHEN p_allow_any <> 0 THEN 1 ELSE 0 END);"
            "  PERFORM vesk_trail('pool', p_name);"
            "  INSERT INTO addresses (mac, pool, state, board_id, taken)"
            "   SELECT DISTINCT vesk_mac_number(mac), p_name, 'on-record', CAST(NULL AS BIGINT), vesk_now() FROM boards"
            "   WHERE mac >= vesk_mac_text(p_first) AND mac <= vesk_mac_text(p_last) AND vesk_mac_number(mac) IS NOT NULL"
            "   ON CONFLICT DO NOTHING;"
            " END $f$",
        // An address a series' journal lists as given: never given again.
        "CREATE OR REPLACE FUNCTION vesk_spend(p_pool TEXT, p_mac BIGINT, p_reason TEXT) RETURNS VOID"
        " LANGUAGE plpgsql" + definer +
            " BEGIN"
            "  PERFORM vesk_need_engineer('moves a series into a pool');"
            "  IF p_reason <> 'given-by-series' THEN RAISE EXCEPTION 'an address is spent as given-by-series'; END IF;"
            "  INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (p_mac, p_pool, p_reason, NULL, vesk_now())"
            "   ON CONFLICT DO NOTHING;"
            " END $f$",
        // A job released (an engineer's), by this login, now; its image's
        // bytes as its SHA-256 says. Released later than the job's latest.
        "CREATE OR REPLACE FUNCTION vesk_release_job(p_name TEXT, p_revision TEXT, p_part TEXT, p_image_name TEXT,"
        " p_image_sha256 TEXT, p_image_data TEXT, p_content TEXT, p_released_on TEXT)"
        " RETURNS TABLE (o_released TEXT, o_by TEXT) LANGUAGE plpgsql" + definer +
            " DECLARE latest TEXT; t TEXT; tries INTEGER := 0;"
            " BEGIN"
            "  PERFORM vesk_need_engineer('releases jobs');"
            "  IF encode(sha256(decode(p_image_data, 'base64')), 'hex') <> lower(p_image_sha256) THEN"
            "   RAISE EXCEPTION 'the job %@% is refused: its image is not the one its SHA-256 names', p_name, p_revision;"
            "  END IF;"
            "  SELECT max(released) INTO latest FROM jobs WHERE name = p_name;"
            "  t := vesk_now();"
            "  WHILE latest IS NOT NULL AND t <= latest AND tries < 1000 LOOP"
            "   PERFORM pg_sleep(0.001); t := vesk_now(); tries := tries + 1;"
            "  END LOOP;"
            "  INSERT INTO jobs (name, revision, part, image_name, image_sha256, image_data, content, released,"
            "   released_by, released_on) VALUES (p_name, p_revision, p_part, p_image_name, p_image_sha256,"
            "   p_image_data, p_content, t, session_user, p_released_on);"
            "  PERFORM vesk_trail('job', p_name || '@' || p_revision);"
            "  o_released := t; o_by := session_user; RETURN NEXT;"
            " END $f$",
        // Every revision of a job still released, retired (an engineer's)
        // by this login, now.
        "CREATE OR REPLACE FUNCTION vesk_retire_job(p_name TEXT) RETURNS TABLE (o_revision TEXT, o_retired TEXT,"
        " o_by TEXT) LANGUAGE plpgsql" + definer +
            " DECLARE r RECORD; t TEXT;"
            " BEGIN"
            "  PERFORM vesk_need_engineer('retires jobs');"
            "  t := vesk_now();"
            "  FOR r IN SELECT revision FROM jobs WHERE name = p_name AND retired IS NULL ORDER BY released FOR UPDATE LOOP"
            "   UPDATE jobs SET retired = t, retired_by = session_user WHERE name = p_name AND revision = r.revision;"
            "   PERFORM vesk_trail('job', p_name || '@' || r.revision);"
            "   o_revision := r.revision; o_retired := t; o_by := session_user; RETURN NEXT;"
            "  END LOOP;"
            " END $f$",
        // The queue of unit reports still to be written.
        "CREATE OR REPLACE FUNCTION vesk_unit_report_pending(p_id BIGINT, p_station TEXT, p_why TEXT) RETURNS VOID"
        " LANGUAGE plpgsql" + definer +
            " BEGIN"
            "  DELETE FROM unit_reports WHERE board_id = p_id;"
            "  INSERT INTO unit_reports (board_id, station, since, why) VALUES (p_id, p_station, vesk_now(), p_why);"
            " END $f$",
        "CREATE OR REPLACE FUNCTION vesk_unit_report_written(p_id BIGINT) RETURNS VOID LANGUAGE plpgsql" + definer +
            " BEGIN DELETE FROM unit_reports WHERE board_id = p_id; END $f$",
        // A scanned code that programmed no board, on record with the
        // server's id; the tool keeps the code and reason as a person reads
        // them (records/scans.cpp).
        "CREATE OR REPLACE FUNCTION vesk_record_scan(p_at TEXT, p_station TEXT, p_port TEXT, p_code TEXT,"
        " p_outcome TEXT, p_reason TEXT) RETURNS BIGINT LANGUAGE plpgsql" + definer +
            " DECLARE v_id BIGINT; BEGIN"
            "  INSERT INTO scans (at, station, port, code, outcome, reason)"
            "   VALUES (p_at, p_station, p_port, p_code, p_outcome, p_reason) RETURNING id INTO v_id;"
            "  RETURN v_id;"
            " END $f$",
        // Nobody but the owner calls them until docs/roles.sql grants it.
        "DO $f$ DECLARE f RECORD; BEGIN"
        " FOR f IN SELECT p.oid::regprocedure AS sig FROM pg_proc p WHERE p.proname LIKE 'vesk\\_%'"
        "  AND p.pronamespace = CAST(current_schema() AS regnamespace) LOOP"
        "  EXECUTE 'REVOKE ALL ON FUNCTION ' || f.sig || ' FROM PUBLIC';"
        " END LOOP; END $f$",
    };
    return sql;
}

}  // namespace records
