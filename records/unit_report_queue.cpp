// The unit reports that wait to be written: a row a record, kept beside the
// record (which stays as it was completed, and as the trail took it) until
// its report is written.
#include "records/columns.h"
#include "records/store.h"

namespace records {

// A board has at most one waiting row here: the old one is deleted and a new one inserted in one
// write transaction, so a second failure replaces the station and reason and restarts the time in
// since. With serverSide() the database function does the work in a single call.
Result Store::unitReportPending(long long id, const std::string& station, const std::string& why) {
    std::string error;
    if (serverSide()) return call("vesk_unit_report_pending", {Value::of(id), RequiredText(station), RequiredText(why)});
    if (!db_->beginWrite(&error)) return failed(error);
    const bool ok = db_->exec("DELETE FROM unit_reports WHERE board_id = ?", {Value::of(id)}, nullptr, &error) &&
                    db_->exec("INSERT INTO unit_reports (board_id, station, since, why) VALUES (?, ?, ?, ?)",
                              {Value::of(id), RequiredText(station), Value::of(Now()), RequiredText(why)}, nullptr,
                              &error);
    // The comma makes the rollback run first and the failure the value returned; error was filled
    // by the failing statement, before the rollback.
    if (!ok) return db_->rollback(), failed(error);
    return db_->commit(&error) ? Result::Ok() : failed(error);
}

// In SQL a DELETE that matches no row succeeds, so this may be repeated for a board.
Result Store::unitReportWritten(long long id) {
    std::string why;
    if (serverSide()) return call("vesk_unit_report_written", {Value::of(id)});
    return db_->exec("DELETE FROM unit_reports WHERE board_id = ?", {Value::of(id)}, nullptr, &why) ? Result::Ok()
                                                                                                   : failed(why);
}

// An empty station asks for the rows of every station. out is cleared after the query has
// succeeded, so on failure it keeps what it held.
Result Store::pendingUnitReports(const std::string& station, std::vector<std::pair<long long, std::string>>* out) {
    std::string why;
    std::vector<Row> rows;
    const bool ok = station.empty()
                        ? db_->exec("SELECT board_id, why FROM unit_reports ORDER BY board_id", {}, &rows, &why)
                        : db_->exec("SELECT board_id, why FROM unit_reports WHERE station = ? ORDER BY board_id",
                                    {RequiredText(station)}, &rows, &why);
    if (!ok) return failed(why);
    out->clear();
    for (const Row& r : rows) out->emplace_back(r[0].asInt(), r[1].text);
    return Result::Ok();
}

}  // namespace records
