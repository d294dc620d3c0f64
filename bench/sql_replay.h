// The SQL floor of the message benchmark: the statements a store connection
// ran for one piece of work, recorded with sqlite3_trace_v2, then replayed on
// another connection with every statement prepared once and only reset and
// rebound for each repetition. Header-only; used by the benchmarks alone.
//
// Recording: SQLITE_TRACE_STMT gives each statement as it starts, with its
// text (sqlite3_sql) and its text with the bound values written in
// (sqlite3_expanded_sql); the values are read back by walking the two texts
// side by side. SQLITE_TRACE_ROW counts the rows each statement returned.
// Statements run by triggers are left out (their trace text starts with "--").
//
// Replaying: each distinct text is prepared once. For repetition n, every
// local id found in a bound text (msg_, evt_ or op_ and at least 20 id
// characters, also inside JSON texts) is replaced by an id of the same length
// made from n and the id's position, the same replacement wherever the id
// occurs, so the rows of one repetition join as the recorded ones did and
// every repetition writes new rows. Timestamps and every other value are bound
// as recorded.
#ifndef VANTLE_BENCH_SQL_REPLAY_H_
#define VANTLE_BENCH_SQL_REPLAY_H_

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::bench {

// One bound value as the expanded text showed it.
struct BoundValue {
  enum class Kind { kNull, kInt, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text, or the blob's bytes
};

// One recorded statement run.
struct RecordedStatement {
  int phase = 0;             // the recorder's phase when it started
  std::string sql;           // its text, parameters unbound
  std::string expanded;      // its text with the bound values
  std::vector<std::pair<int, BoundValue>> params;  // (index from 1, value)
  long rows = 0;             // rows it returned
  bool parsed = false;       // whether the values could be read back
  sqlite3_stmt* handle = nullptr;  // for matching row events only
};

// Reads one SQL literal as sqlite3_expanded_sql writes it, starting at text[at];
// advances at. False when none is there.
inline bool readSqlLiteral(std::string_view text, size_t& at, BoundValue& out) {
  if (text.compare(at, 4, "NULL") == 0) {
    out.kind = BoundValue::Kind::kNull;
    at += 4;
    return true;
  }
  if (at < text.size() && text[at] == '\'') {
    out.kind = BoundValue::Kind::kText;
    out.bytes.clear();
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] != '\'') {
        out.bytes += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '\'') {
        out.bytes += '\'';
        ++i;
      } else {
        at = i + 1;
        return true;
      }
    }
    return false;
  }
  if (text.compare(at, 2, "x'") == 0) {
    out.kind = BoundValue::Kind::kBlob;
    out.bytes.clear();
    size_t i = at + 2;
    for (; i + 1 < text.size() && text[i] != '\''; i += 2) {
      out.bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    if (i >= text.size() || text[i] != '\'') return false;
    at = i + 1;
    return true;
  }
  size_t end = at;
  if (end < text.size() && (text[end] == '-' || text[end] == '+')) ++end;
  bool real = false;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                               text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                               ((text[end] == '-' || text[end] == '+') &&
                                (text[end - 1] == 'e' || text[end - 1] == 'E')))) {
    real = real || !std::isdigit(static_cast<unsigned char>(text[end]));
    ++end;
  }
  if (end == at) return false;
  std::string number(text.substr(at, end - at));
  if (real) {
    out.kind = BoundValue::Kind::kReal;
    out.real = std::strtod(number.c_str(), nullptr);
  } else {
    out.kind = BoundValue::Kind::kInt;
    out.integer = std::strtoll(number.c_str(), nullptr, 10);
  }
  at = end;
  return true;
}

// Reads the bound values of stmt by walking its text beside its expanded text:
// quoted literals of the text are copied through, each parameter (?, ?NNN,
// :name, @name, $name) is read as a literal of the expanded text. False when
// the two do not line up.
inline bool readBoundValues(sqlite3_stmt* stmt, std::string_view sql, std::string_view expanded,
                            std::vector<std::pair<int, BoundValue>>& out) {
  size_t i = 0, j = 0;
  int highest = 0;
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      size_t len = end + 1 - i;
      if (expanded.compare(j, len, sql.substr(i, len)) != 0) return false;
      i += len;
      j += len;
      continue;
    }
    int index = 0;
    if (c == '?') {
      size_t end = i + 1;
      while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
      index = end > i + 1 ? std::atoi(std::string(sql.substr(i + 1, end - i - 1)).c_str())
                          : highest + 1;
      i = end;
    } else if ((c == ':' || c == '@' || c == '$') && i + 1 < sql.size() && isName(sql[i + 1])) {
      size_t end = i + 1;
      while (end < sql.size() && isName(sql[end])) ++end;
      index = sqlite3_bind_parameter_index(stmt, std::string(sql.substr(i, end - i)).c_str());
      i = end;
      if (index <= 0) return false;
    } else {
      if (j >= expanded.size() || expanded[j] != c) return false;
      ++i;
      ++j;
      continue;
    }
    if (index > highest) highest = index;
    BoundValue value;
    if (!readSqlLiteral(expanded, j, value)) return false;
    out.emplace_back(index, std::move(value));
  }
  return j == expanded.size();
}

// Records the statements run on one connection while installed. Rows are
// counted per statement. Thread-safe: the connection may be used from any
// thread while recording.
class StatementRecorder {
 public:
  explicit StatementRecorder(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, &StatementRecorder::OnTrace, this);
  }
  ~StatementRecorder() { stop(); }
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  // Statements from now on are marked with phase.
  void setPhase(int phase) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = phase;
  }
  // Uninstalls the trace; the connection's user holds whatever lock guards it.
  void stop() {
    if (db_ != nullptr) sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    db_ = nullptr;
  }
  // What was recorded so far.
  std::vector<RecordedStatement> statements() {
    std::lock_guard<std::mutex> lock(mu_);
    return statements_;
  }

 private:
  static int OnTrace(unsigned type, void* self, void* p, void* x) {
    auto* me = static_cast<StatementRecorder*>(self);
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    std::lock_guard<std::mutex> lock(me->mu_);
    if (type == SQLITE_TRACE_STMT) {
      const char* text = static_cast<const char*>(x);
      if (text != nullptr && std::strncmp(text, "--", 2) == 0) return 0;  // a trigger's
      RecordedStatement r;
      r.phase = me->phase_;
      r.handle = stmt;
      r.sql = sqlite3_sql(stmt);
      char* expanded = sqlite3_expanded_sql(stmt);
      r.expanded = expanded != nullptr ? expanded : "";
      sqlite3_free(expanded);
      r.parsed = readBoundValues(stmt, r.sql, r.expanded, r.params);
      me->statements_.push_back(std::move(r));
    } else if (type == SQLITE_TRACE_ROW) {
      for (auto it = me->statements_.rbegin(); it != me->statements_.rend(); ++it) {
        if (it->handle == stmt) {
          ++it->rows;
          break;
        }
      }
    }
    return 0;
  }

  sqlite3* db_;
  std::mutex mu_;
  int phase_ = 0;
  std::vector<RecordedStatement> statements_;
};

// Replays recorded statements on one connection, each distinct text prepared
// once. Not locked: callers serialise their use of it.
class StatementReplay {
 public:
  // Prepares every distinct text of recorded on db. Check ok() and error().
  StatementReplay(sqlite3* db, std::vector<RecordedStatement> recorded)
      : db_(db), recorded_(std::move(recorded)) {
    for (const RecordedStatement& r : recorded_) {
      if (!r.parsed) {
        error_ = "cannot read the bound values of: " + r.sql;
        return;
      }
      if (prepared_.count(r.sql) != 0) continue;
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v3(db_, r.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
          SQLITE_OK) {
        error_ = std::string("prepare: ") + sqlite3_errmsg(db_) + ": " + r.sql;
        return;
      }
      prepared_[r.sql] = stmt;
    }
    findIDs();
  }
  ~StatementReplay() {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
  }
  StatementReplay(const StatementReplay&) = delete;
  StatementReplay& operator=(const StatementReplay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t distinctStatements() const { return prepared_.size(); }
  size_t statementsIn(int phase) const {
    size_t n = 0;
    for (const RecordedStatement& r : recorded_) n += r.phase == phase ? 1 : 0;
    return n;
  }
  size_t distinctIDs() const { return ids_.size(); }

  // Runs the recorded statements of phase once for repetition n (n < 0: with
  // the recorded values unchanged). With check, also compares each statement's
  // expanded text and row count with the recorded ones and reports the first
  // difference in mismatch. False (with the reason in error) when a statement
  // fails.
  bool run(int phase, long long n, bool check, std::string* mismatch, std::string* error) {
    for (size_t s = 0; s < recorded_.size(); ++s) {
      const RecordedStatement& r = recorded_[s];
      if (r.phase != phase) continue;
      sqlite3_stmt* stmt = prepared_[r.sql];
      for (size_t p = 0; p < r.params.size(); ++p) {
        const auto& [index, value] = r.params[p];
        int rc = SQLITE_OK;
        switch (value.kind) {
          case BoundValue::Kind::kNull:
            rc = sqlite3_bind_null(stmt, index);
            break;
          case BoundValue::Kind::kInt:
            rc = sqlite3_bind_int64(stmt, index, value.integer);
            break;
          case BoundValue::Kind::kReal:
            rc = sqlite3_bind_double(stmt, index, value.real);
            break;
          case BoundValue::Kind::kText: {
            const std::string& text = n < 0 ? value.bytes : withNewIDs(s, p, value.bytes, n);
            rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
            break;
          }
          case BoundValue::Kind::kBlob:
            rc = sqlite3_bind_blob(stmt, index, value.bytes.data(),
                                   static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK) return fail(stmt, "bind", r, error);
      }
      long rows = 0;
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ++rows;
        int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) (void)sqlite3_column_bytes(stmt, c);
      }
      if (rc != SQLITE_DONE) return fail(stmt, "step", r, error);
      if (check && mismatch != nullptr && mismatch->empty()) {
        char* expanded = sqlite3_expanded_sql(stmt);
        if (expanded == nullptr || r.expanded != expanded) {
          *mismatch = "expanded text differs: " + r.expanded;
        } else if (rows != r.rows) {
          *mismatch = "rows " + std::to_string(rows) + " (recorded " + std::to_string(r.rows) +
                      "): " + r.sql;
        }
        sqlite3_free(expanded);
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    return true;
  }

 private:
  struct IDSpot {
    size_t offset, length;  // in the recorded text
    size_t id;              // index into ids_
  };

  static bool isIDChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  }

  // Finds every local id in the recorded texts.
  void findIDs() {
    std::map<std::string, size_t> index;
    for (size_t s = 0; s < recorded_.size(); ++s) {
      const RecordedStatement& r = recorded_[s];
      for (size_t p = 0; p < r.params.size(); ++p) {
        const BoundValue& v = r.params[p].second;
        if (v.kind != BoundValue::Kind::kText) continue;
        const std::string& t = v.bytes;
        for (size_t at = 0; at < t.size(); ++at) {
          if (at > 0 && isIDChar(t[at - 1])) continue;
          size_t prefix = 0;
          for (const char* kind : {"msg_", "evt_", "op_"}) {
            if (t.compare(at, std::strlen(kind), kind) == 0) prefix = std::strlen(kind);
          }
          if (prefix == 0) continue;
          size_t end = at + prefix;
          while (end < t.size() && isIDChar(t[end])) ++end;
          size_t length = end - at;
          if (length - prefix < 20 || length > 64) continue;
          std::string id = t.substr(at, length);
          auto [it, added] = index.emplace(id, ids_.size());
          if (added) ids_.push_back(id);
          spots_[{s, p}].push_back(IDSpot{at, length, it->second});
          at = end;
        }
      }
    }
  }

  // The text of parameter p of statement s with its ids replaced for repetition n.
  const std::string& withNewIDs(size_t s, size_t p, const std::string& text, long long n) {
    auto it = spots_.find({s, p});
    if (it == spots_.end()) return text;
    scratch_ = text;
    for (const IDSpot& spot : it->second) {
      size_t prefix = scratch_.find('_', spot.offset) + 1 - spot.offset;
      char tail[64];
      std::snprintf(tail, sizeof tail, "r%011lldn%03zu", n, spot.id);
      std::string fresh(tail);
      size_t room = spot.length - prefix;
      fresh.resize(room, 'x');
      scratch_.replace(spot.offset + prefix, room, fresh);
    }
    return scratch_;
  }

  bool fail(sqlite3_stmt* stmt, const char* what, const RecordedStatement& r, std::string* error) {
    if (error != nullptr) *error = std::string(what) + ": " + sqlite3_errmsg(db_) + ": " + r.sql;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // A failed repetition leaves no transaction open behind it.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }

  sqlite3* db_;
  std::vector<RecordedStatement> recorded_;
  std::map<std::string, sqlite3_stmt*> prepared_;
  std::vector<std::string> ids_;
  std::map<std::pair<size_t, size_t>, std::vector<IDSpot>> spots_;
  std::string scratch_;
  std::string error_;
};

}  // namespace vantle::bench

#endif  // VANTLE_BENCH_SQL_REPLAY_H_
