// The readings store on a PostgreSQL server the suite starts itself:
// quillon-cli batch, listen, export and merge with --db naming the server,
// shards writing at once, a server restarted under a running batch; and
// what the store does with hostile text and with passwords.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "CliProcess.h"
#include "FleetSupport.h"
#include "PgCluster.h"
#include "SimProcess.h"
#include "client/Batch.h"
#include "client/PostgresStore.h"
#include "client/SqliteStore.h"
#include "tools/meter-sim/SimFleet.h"
#include "xmlpdu/infra/Misc.h"

using namespace quillon;
using namespace quillon::client;
using namespace quillon::test;

namespace {

// One server for the whole suite; each test has a database of its own.
class Postgres : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    try {
      FCluster = std::make_unique<TPgCluster>();
    } catch (const std::exception& e) {
      FWhy = e.what();
    }
  }
  static void TearDownTestSuite() { FCluster.reset(); }

protected:
  void SetUp() override {
    if (!FCluster) GTEST_FAIL() << "the test server did not start: " << FWhy;
  }
  TPgCluster& Server() { return *FCluster; }
  // A fresh database named after the test.
  std::string Database() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    name = "t_" + name.substr(0, 50);
    FCluster->CreateDatabase(name);
    FName = name;
    return FCluster->Uri(name);
  }
  int64_t Count(const std::string& table) { return FCluster->Count(FName, table); }
  std::vector<std::string> Sql(const std::string& sql) { return FCluster->Sql(FName, sql); }

  static std::unique_ptr<TPgCluster> FCluster;
  static std::string FWhy;
  std::string FName;
};

std::unique_ptr<TPgCluster> Postgres::FCluster;
std::string Postgres::FWhy;

struct TFleet {
  TFleet(int count, const std::string& dir, std::vector<std::string> extra = {})
      : List(dir + "/fleet.csv"), Sim(Args(count, extra)) {}
  std::vector<std::string> Args(int count, const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"--fleet", std::to_string(count), "--port", "0", "--fleet-list", List};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string List;
  TSimProcess Sim;
};

// batch reading a profile's fixed range (yesterday 00:00..02:00, nine
// entries a meter): the same rows whenever and wherever it is read.
std::vector<std::string> ProfileBatch(const std::string& list, const std::string& db, std::vector<std::string> extra = {}) {
  const int64_t day = (std::time(nullptr) / 86400 - 1) * 86400;
  std::vector<std::string> args{"batch", "--list", list, "--jobs", "16", "--db", db, "-q"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const std::string& a : {std::string("profile"), std::string("1.0.99.1.0.255"), std::string("--from"),
                               TimeText(day), std::string("--to"), TimeText(day + 7200)})
    args.push_back(a);
  return args;
}

std::string Export(const std::string& db, const std::string& home, const std::string& what = "profiles") {
  const TRun r = RunCli({"export", "--db", db, "--what", what}, home);
  EXPECT_EQ(r.Status, 0) << Describe(r);
  return r.Out;
}

TEST_F(Postgres, ABatchOf200MetersStoresEachOnceAndARunAgainAddsNothing) {
  const std::string uri = Database();
  TTempDir dir;
  TFleet fleet(200, dir.Path);
  // Registers, with --run: every meter once, its values its own.
  TRun r = RunCli({"batch", "--list", fleet.List, "--jobs", "32", "--db", uri, "--run", "nightly", "get",
                   "1.0.1.8.0.255", "0.0.96.1.0.255"},
                  dir.Path);
  ASSERT_EQ(r.Status, 0) << Describe(r);
  EXPECT_NE(r.Err.find("200 meters: 200 read, 0 failed, 0 not started"), std::string::npos) << r.Err;
  EXPECT_EQ(Count("meters"), 200);
  EXPECT_EQ(Count("runs_done"), 200);
  EXPECT_EQ(Count("readings"), 400);
  EXPECT_EQ(Sql("SELECT value FROM readings WHERE meter = 'sim-0123' AND obis = '0.0.96.1.0.255'"),
            std::vector<std::string>{"\"60000123\""});
  EXPECT_EQ(Sql("SELECT count(*) FROM readings WHERE obis = '1.0.1.8.0.255' AND unit = 'Wh' AND scaled IS NOT NULL"),
            std::vector<std::string>{"200"});
  r = RunCli({"batch", "--list", fleet.List, "--db", uri, "--run", "nightly", "get", "1.0.1.8.0.255"}, dir.Path);
  ASSERT_EQ(r.Status, 0) << Describe(r);
  EXPECT_NE(r.Err.find("run nightly: 200 meters already read, 0 to go"), std::string::npos) << r.Err;
  EXPECT_EQ(Count("readings"), 400);

  // A profile range: read twice, stored once; exported as SQLite exports
  // the same batch, byte for byte.
  const std::string file = dir.Path + "/r.db";
  for (const std::string& db : {uri, uri, file}) {
    const TRun p = RunCli(ProfileBatch(fleet.List, db), dir.Path);
    ASSERT_EQ(p.Status, 0) << Describe(p);
  }
  const int64_t entries = Count("profile_entries");
  EXPECT_EQ(entries, TSqliteStore(file).Count("profile_entries"));
  EXPECT_EQ(entries % (200 * 9), 0) << entries;
  EXPECT_GT(entries, 0);
  const std::string csv = Export(uri, dir.Path);
  EXPECT_EQ(csv, Export(file, dir.Path));
  EXPECT_EQ(ParseCsv(csv).size(), static_cast<size_t>(entries + 1));
}

TEST_F(Postgres, FourShardsWritingAtOnceMakeOneWholeRun) {
  // The shards also race to make the tables of an empty database.
  const std::string uri = Database();
  TTempDir dir;
  TFleet fleet(60, dir.Path);
  std::vector<std::unique_ptr<TCliProcess>> shards;
  for (int i = 0; i < 4; ++i)
    shards.push_back(std::make_unique<TCliProcess>(
        ProfileBatch(fleet.List, uri, {"--shard", std::to_string(i) + "/4", "--run", "r1"}), dir.Path));
  for (auto& s : shards) {
    const TRun r = s->Wait();
    EXPECT_EQ(r.Status, 0) << Describe(r);
  }
  const std::string whole = dir.Path + "/whole.db";
  const TRun w = RunCli(ProfileBatch(fleet.List, whole), dir.Path);
  ASSERT_EQ(w.Status, 0) << Describe(w);
  EXPECT_EQ(Count("meters"), 60);
  EXPECT_EQ(Count("runs_done"), 60);
  EXPECT_EQ(Export(uri, dir.Path), Export(whole, dir.Path));
}

TEST_F(Postgres, MergeTakesSqliteShardsIntoTheServerAndTheServerIntoSqlite) {
  const std::string uri = Database();
  TTempDir dir;
  TFleet fleet(20, dir.Path);
  // One meter that fails: its error travels with the merge.
  const std::string list = dir.Path + "/list.csv";
  WriteFile(list, WithAddress(ReadFile(fleet.List), "sim-0007", Format("127.0.0.1:%d", ClosedPort())));
  const std::string a = dir.Path + "/a.db", b = dir.Path + "/b.db", whole = dir.Path + "/whole.db";
  for (const auto& [db, shard] : std::vector<std::pair<std::string, std::string>>{{a, "0/2"}, {b, "1/2"}, {whole, "0/1"}}) {
    const TRun r = RunCli(ProfileBatch(list, db, {"--shard", shard, "--retries", "0"}), dir.Path);
    ASSERT_EQ(r.Status, ParseShard(shard).Holds("sim-0007") ? 1 : 0) << Describe(r);  // the one failed meter
  }
  TRun m = RunCli({"merge", "--db", uri, a, b, a}, dir.Path);
  ASSERT_EQ(m.Status, 0) << Describe(m);
  EXPECT_EQ(Export(uri, dir.Path), Export(whole, dir.Path));
  EXPECT_EQ(Count("meters"), 20);
  const auto error = Sql("SELECT last_error FROM meters WHERE name = 'sim-0007'");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_NE(error[0].find("refused"), std::string::npos) << error[0];
  EXPECT_EQ(Sql("SELECT count(*) FROM meters WHERE last_error IS NULL AND last_read > 0"), std::vector<std::string>{"19"});

  // And back: the server's rows into a new file, the same export again.
  const std::string back = dir.Path + "/back.db";
  m = RunCli({"merge", "--db", back, uri}, dir.Path);
  ASSERT_EQ(m.Status, 0) << Describe(m);
  EXPECT_EQ(Export(back, dir.Path), Export(whole, dir.Path));
  TSqliteStore file(back);
  EXPECT_EQ(file.Count("meters"), 20);

  // A server database that is not a readings database is refused before
  // anything is merged.
  m = RunCli({"merge", "--db", back, a, Server().Uri("postgres")}, dir.Path);
  EXPECT_EQ(m.Status, 2) << Describe(m);
  EXPECT_NE(m.Err.find("SOURCE \"" + Server().Uri("postgres") + "\": expected a readings database"), std::string::npos)
      << m.Err;
}

TEST_F(Postgres, ListenStoresEachPushOnceAndARestartKnowsTheCounters) {
  const std::string uri = Database();
  TTempDir dir;
  const int port = ClosedPort();
  TFleet fleet(12, dir.Path,
               {"--push", Format("127.0.0.1:%d", port), "--every", "0.3", "--push-security", "mixed"});
  const std::string lines = dir.Path + "/n.jsonl";
  const TRun r = RunCli({"listen", "--port", std::to_string(port), "--for", "3", "--list", fleet.List, "--db", uri,
                         "--out", lines, "--push-objects", sim::kPushObjects},
                        dir.Path);
  ASSERT_EQ(r.Status, 0) << Describe(r);
  const auto records = JsonLines(ReadFile(lines));
  ASSERT_GT(records.size(), 12u);
  EXPECT_EQ(Count("notifications"), static_cast<int64_t>(records.size()));
  EXPECT_EQ(Sql("SELECT count(DISTINCT meter) FROM notifications"), std::vector<std::string>{"12"});
  // Ciphered meters (even numbers) with their counters, plain ones without.
  EXPECT_EQ(Sql("SELECT count(*) FROM notifications WHERE invocation_counter IS NOT NULL"),
            Sql("SELECT count(*) FROM notifications WHERE right(meter, 1) IN ('0','2','4','6','8')"));
  TPostgresStore store(uri);
  const auto last = store.LastInvocationCounters();
  EXPECT_EQ(last.size(), 6u);
  for (const auto& [meter, counter] : last) EXPECT_GT(counter, 1u) << meter;

  // A listener started again on the same database knows meter 2's
  // counters: an old message of it is a replay, and nothing is stored.
  const auto rows = ParseCsv(ReadFile(fleet.List));
  ASSERT_EQ(rows[2][0], "sim-0002");
  ASSERT_EQ(rows[0][8], "ek");
  const PduStr ek = TMisc::HexStrToByteStr(rows[2][8]), ak = TMisc::HexStrToByteStr(rows[2][9]);
  const int port2 = ClosedPort();
  std::thread again([&] {
    const int fd = ConnectWhenUp(port2);
    if (fd < 0) return;
    const std::string out =
        sim::WrapperFrame(sim::PushNotification(sim::FleetIdentity(2), 2, std::time(nullptr), 1, true, ek, ak));
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  const TRun r2 = RunCli({"listen", "--port", std::to_string(port2), "--for", "1.5", "--list", fleet.List, "--db", uri},
                         dir.Path);
  again.join();
  EXPECT_NE(r2.Err.find(": sim-0002: invocation counter 2 replayed (last "), std::string::npos) << r2.Err;
  EXPECT_EQ(Count("notifications"), static_cast<int64_t>(records.size()));
}

// A server source is checked as a file is: a view, a generated column,
// other types or a cell too large are refused before anything is merged.
TEST_F(Postgres, AMergeSourceThatIsNotPlainTablesOfOurColumnsIsRefused) {
  const std::string uri = Database();
  { TPostgresStore made(uri); }
  TTempDir dir;
  const std::string readings =
      "meter TEXT NOT NULL, obis TEXT NOT NULL, attribute BIGINT NOT NULL, read_at BIGINT NOT NULL, "
      "class BIGINT NOT NULL, value TEXT %s, scaler BIGINT, unit TEXT, scaled DOUBLE PRECISION";
  const struct {
    std::string Change, Why;
  } cases[] = {
      {"DROP TABLE readings; CREATE VIEW readings AS SELECT 'm'::text AS meter, '1.0.1.8.0.255'::text AS obis, "
       "2::bigint AS attribute, n::bigint AS read_at, 3::bigint AS class, '1'::text AS value, NULL::bigint AS scaler, "
       "NULL::text AS unit, NULL::double precision AS scaled FROM generate_series(1, 1000) AS n",
       "table \"readings\": expected a plain table, found a view"},
      {"DROP VIEW readings; CREATE TABLE readings (" +
           Format(readings.c_str(), "GENERATED ALWAYS AS (repeat('x', 100000)) STORED") + ")",
       "table \"readings\": column \"value\": expected a stored column, found a generated column"},
      {"DROP TABLE readings; CREATE TABLE readings (" + Format(readings.c_str(), "NOT NULL") +
           "); ALTER TABLE meters ALTER COLUMN last_read TYPE text",
       "table \"meters\": expected the columns name text, last_read bigint, last_attempt bigint, last_error text; "
       "found name text, last_read text, last_attempt bigint, last_error text"},
      {"ALTER TABLE meters ALTER COLUMN last_read TYPE bigint USING last_read::bigint; "
       "INSERT INTO meters VALUES ('m1', 1, 1, repeat('x', 4194305))",
       "table \"meters\", row 1, column \"last_error\": expected at most 4194304 bytes"},
  };
  for (const auto& c : cases) {
    Sql(c.Change);
    const std::string target = dir.Path + "/target.db";
    const TRun r = RunCli({"merge", "--db", target, uri}, dir.Path);
    EXPECT_EQ(r.Status, 2) << Describe(r);
    EXPECT_EQ(r.Err, "quillon-cli: SOURCE \"" + uri + "\": " + c.Why + "\n");
    EXPECT_EQ(TSqliteStore(target).Count("readings"), 0);
  }
}

TEST_F(Postgres, ADatabaseOfALaterSchemaIsRefused) {
  const std::string uri = Database();
  { TPostgresStore made(uri); }
  Sql("UPDATE quillon_schema SET version = 2");
  try {
    TPostgresStore again(uri);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "--db \"" + uri + "\": schema version 2: expected 1 or older (made by a later quillon-cli)");
  }
}

TEST_F(Postgres, AServerRestartedUnderARunningBatchLosesNothing) {
  const std::string uri = Database();
  TTempDir dir;
  // Slow meters: the batch is still reading when the server goes.
  TFleet fleet(200, dir.Path, {"--first-response-delay", "60"});
  TCliProcess batch({"batch", "--list", fleet.List, "--jobs", "4", "--db", uri, "--db-wait", "120", "--run", "r",
                     "get", "1.0.1.8.0.255"},
                    dir.Path);
  ASSERT_TRUE(Eventually([&] {
    try {
      return Count("meters") >= 20;
    } catch (const std::exception&) {
      return false;
    }
  })) << batch.Err();
  Server().Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Server().Start();
  const TRun r = batch.WaitFor(120000);
  ASSERT_EQ(r.Status, 0) << Describe(r);
  EXPECT_NE(r.Err.find("readings database \"" + uri + "\" cannot take results now: results kept, retrying"),
            std::string::npos)
      << r.Err << "\n(the server went before the batch ended?)";
  EXPECT_EQ(Count("meters"), 200);
  EXPECT_EQ(Count("runs_done"), 200);
  EXPECT_EQ(Count("readings"), 200);
}

TEST_F(Postgres, HostileTextIsStoredAsDataAndComesBackAsItWas) {
  const std::string uri = Database();
  TPostgresStore store(uri);
  // Meter names and values are parameters, never SQL: quotes, comments and
  // statement ends are text like any other.
  const std::vector<std::string> names{"x'); DROP TABLE readings; --", "a\"b\\c", "$1 ?1 %C", "m;DELETE FROM meters"};
  std::vector<TMeterResult> results;
  for (const std::string& name : names) {
    TMeterResult r;
    r.Meter = name;
    r.Ok = true;
    r.ReadAt = 1700000000;
    TReading reading;
    reading.Ref = ParseObjectRef("1/0.0.96.1.0.255/2");
    reading.Value = ParseDataXml("<OctetString Value=\"27272C2729\"/>");
    r.Readings.push_back(reading);
    results.push_back(r);
  }
  TMeterResult failed;
  failed.Meter = "bad\xff\x01name";  // not UTF-8: the server takes it with U+FFFD
  failed.ReadAt = 1700000000;
  failed.Error = "it's ' broken";
  results.push_back(failed);
  store.Store(results, "run'1");
  EXPECT_EQ(Count("readings"), 4);
  EXPECT_EQ(Count("meters"), 5);
  const auto done = store.DoneInRun("run'1");
  EXPECT_EQ(done, std::set<std::string>(names.begin(), names.end()));
  std::set<std::string> exported;
  store.Export("readings", "", 0, 1800000000, [&](const std::vector<std::string>& cells) { exported.insert(cells[0]); });
  exported.erase("meter");
  EXPECT_EQ(exported, std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(Sql("SELECT last_error FROM meters WHERE name = 'bad\xEF\xBF\xBD\x01name'"),
            std::vector<std::string>{"it's ' broken"});
}

TEST_F(Postgres, APasswordNeverShowsInWhatTheCommandsSay) {
  TTempDir dir;
  const int closed = ClosedPort();
  // Nothing listens there: the connection fails, and says so without the secret.
  for (const std::string& db : {Format("postgresql://reader:s3cr3tpw@127.0.0.1:%d/readings", closed),
                                Format("host=127.0.0.1 port=%d user=reader password=s3cr3tpw dbname=readings", closed),
                                Format("postgres://reader@127.0.0.1:%d/readings?password=s3cr3tpw", closed),
                                Format("dbname=postgresql://reader:s3cr3tpw@127.0.0.1:%d/readings", closed)}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", "--db", db}, std::vector<std::string>{"merge", "--db", db, dir.Path + "/x"},
          std::vector<std::string>{"batch", "--list", dir.Path + "/none.csv", "--db", db, "get", "1.0.1.8.0.255"}}) {
      WriteFile(dir.Path + "/none.csv", Format("name,address\r\nm1,127.0.0.1:%d\r\n", closed));
      WriteFile(dir.Path + "/x", "");
      const TRun r = RunCli(args, dir.Path);
      EXPECT_NE(r.Status, 0) << Describe(r);
      EXPECT_EQ(r.Err.find("s3cr3tpw"), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find("***"), std::string::npos) << args[0] << ": " << r.Err;
    }
  }
}

TEST(PostgresArgument, WhatNamesAServerAndHowItIsMasked) {
  const struct {
    const char* Arg;
    bool Server;
    const char* Masked;
  } cases[] = {
      {"readings.db", false, "readings.db"},
      {"/var/lib/quillon/run=1.db", false, "/var/lib/quillon/run=1.db"},
      {"postgresql://reader@db:5432/readings", true, "postgresql://reader@db:5432/readings"},
      {"postgresql://reader:pw@db/readings", true, "postgresql://reader:***@db/readings"},
      {"postgres://reader:p@ss:w/rd@db:5432/readings?sslmode=require", true,
       "postgres://reader:***@db:5432/readings?sslmode=require"},
      {"postgresql://db/readings?user=r&password=pw&sslmode=require", true,
       "postgresql://db/readings?user=r&password=***&sslmode=require"},
      {"host=db dbname=readings", true, "host=db dbname=readings"},
      {"  host=db password=pw dbname=readings", true, "  host=db password=*** dbname=readings"},
      {"host=db password = 'p w\\'x' dbname=readings", true, "host=db password = *** dbname=readings"},
      // A dbname that is a whole connection of its own, as libpq expands it.
      {"dbname=postgresql://reader:pw@db/readings", true, "dbname=postgresql://reader:***@db/readings"},
      {"host=x dbname = 'postgres://reader:p w@db/r?password=pw2' port=5432", true,
       "host=x dbname = 'postgres://reader:***@db/r?password=***' port=5432"},
      {"dbname='host=db password=pw' user=r", true, "dbname='host=db password=***' user=r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsServerDatabase(c.Arg), c.Server) << c.Arg;
    if (c.Server) {
      EXPECT_EQ(MaskConnection(c.Arg), c.Masked) << c.Arg;
    }
  }
}

}  // namespace
