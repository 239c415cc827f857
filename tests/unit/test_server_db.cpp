// The database interface on both backends: the embedded SQLite and a real
// PostgreSQL 15 started by the test itself.
#include "server/Db.h"
#include "support/PostgresInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace nvserver::db;

namespace {

nvtest::PostgresInstance& Pg() {
    static nvtest::PostgresInstance pg;
    return pg;
}

// A fresh database on each call: SQLite in a new file, PostgreSQL a new
// database of the shared test server.
std::unique_ptr<Connection> Fresh(Backend backend) {
    static int n = 0;
    ++n;
    if (backend == Backend::Sqlite) {
        // One directory for the process's files, removed at its end.
        static const struct Dir {
            std::filesystem::path path = std::filesystem::temp_directory_path() /
                                         ("nivaxel-db-" + std::to_string(::getpid()));
            Dir() { std::filesystem::create_directories(path); }
            ~Dir() { std::filesystem::remove_all(path); }
        } dir;
        return OpenSqlite((dir.path / (std::to_string(n) + ".db")).string());
    }
    const std::string name = "nv_test_" + std::to_string(n);
    OpenPostgres(Pg().Conninfo())->Exec("CREATE DATABASE " + name);
    std::string conninfo = Pg().Conninfo();
    conninfo.replace(conninfo.find("dbname=postgres"), 15, "dbname=" + name);
    return OpenPostgres(conninfo);
}

const std::vector<std::string> kSchema = {
    "CREATE TABLE station(id {id}, name TEXT NOT NULL UNIQUE, seen INTEGER NOT NULL DEFAULT 0);",
    "CREATE TABLE note(id {id}, station BIGINT REFERENCES station(id), body {blob}, label TEXT);",
};

class DbBackends : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::Postgres && !Pg().error().empty())
            GTEST_SKIP() << Pg().error();
    }
};

std::int64_t InsertStation(Connection& c, const std::string& name) {
    auto s = c.Prepare("INSERT INTO station(name) VALUES(?) RETURNING id");
    s->Bind(1, name);
    EXPECT_TRUE(s->Step());
    const std::int64_t id = s->Int(0);
    EXPECT_FALSE(s->Step());
    return id;
}

TEST_P(DbBackends, TheSameStatementsGiveTheSameAnswers) {
    auto c = Fresh(GetParam());
    EXPECT_EQ(c->SchemaVersion(), 0);
    Migrate(*c, kSchema);
    EXPECT_EQ(c->SchemaVersion(), 2);
    Migrate(*c, kSchema); // nothing left to do
    EXPECT_EQ(c->SchemaVersion(), 2);

    // Identity keys, upserts counting their changes.
    EXPECT_EQ(InsertStation(*c, "PC1"), 1);
    EXPECT_EQ(InsertStation(*c, "PC2"), 2);
    auto up = c->Prepare("INSERT INTO station(name, seen) VALUES(?, ?) "
                         "ON CONFLICT(name) DO UPDATE SET seen = station.seen + excluded.seen");
    for (int i = 0; i < 3; ++i) {
        up->Reset();
        up->Bind(1, std::string("PC1")).Bind(2, std::int64_t{10});
        EXPECT_FALSE(up->Step());
        EXPECT_EQ(up->Changes(), 1);
    }
    auto seen = c->Prepare("SELECT seen FROM station WHERE name = ?");
    seen->Bind(1, std::string("PC1"));
    ASSERT_TRUE(seen->Step());
    EXPECT_EQ(seen->Int(0), 30);

    // Bytes of every kind in a blob, a `?` inside quoted text left alone, NULL.
    const std::string bytes("a\0b\xff'?\"\x80", 8);
    auto note = c->Prepare("INSERT INTO note(station, body, label) VALUES(?, ?, 'why?') RETURNING id");
    note->Bind(1, std::int64_t{2}).BindBlob(2, bytes);
    ASSERT_TRUE(note->Step());
    auto empty = c->Prepare("INSERT INTO note(station, body, label) VALUES(?, ?, ?)");
    empty->BindNull(1).BindNull(2).Bind(3, std::string("\xc3\xa9t\xc3\xa9"));
    EXPECT_FALSE(empty->Step());
    auto notes = c->Prepare("SELECT station, body, label FROM note ORDER BY id");
    ASSERT_TRUE(notes->Step());
    EXPECT_EQ(notes->Text(1), bytes);
    EXPECT_EQ(notes->Text(2), "why?");
    ASSERT_TRUE(notes->Step());
    EXPECT_TRUE(notes->IsNull(0));
    EXPECT_TRUE(notes->IsNull(1));
    EXPECT_EQ(notes->Text(2), "\xc3\xa9t\xc3\xa9");
    EXPECT_FALSE(notes->Step());

    // A transaction left uncommitted leaves nothing; a committed one all.
    const auto start = std::chrono::steady_clock::now();
    for (bool commit : {false, true}) {
        Transaction t(*c);
        auto ins = c->Prepare("INSERT INTO station(name) VALUES(?)");
        for (int i = 0; i < 1000; ++i) {
            ins->Reset();
            ins->Bind(1, (commit ? "C" : "R") + std::to_string(i));
            ins->Step();
        }
        if (commit)
            t.Commit();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto count = c->Prepare("SELECT COUNT(*) FROM station");
    ASSERT_TRUE(count->Step());
    EXPECT_EQ(count->Int(0), 1002);
    std::printf("%s: 2000 single-row inserts in two transactions: %lld ms\n",
                GetParam() == Backend::Sqlite ? "SQLite" : "PostgreSQL", static_cast<long long>(ms.count()));

    // Refusals: a statement the database rejects (not an outage), a schema
    // newer than the program, a broken reference.
    try {
        c->Prepare("SELEC nothing")->Step();
        ADD_FAILURE() << "bad SQL accepted";
    } catch (const DbError& e) {
        EXPECT_FALSE(e.unavailable) << e.what();
        EXPECT_NE(std::string(e.what()).find("syntax"), std::string::npos) << e.what();
    }
    try {
        Migrate(*c, {kSchema[0]});
        ADD_FAILURE() << "a newer schema was taken for this program's";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "the database's schema is version 2, newer than this program's (1)");
    }
}

INSTANTIATE_TEST_SUITE_P(Both, DbBackends, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::Sqlite ? "Sqlite" : "Postgres"; });

TEST(DbPostgres, NoPasswordInTheStringAndTheServerLostThenBack) {
    if (!Pg().error().empty())
        GTEST_SKIP() << Pg().error();
    try {
        OpenPostgres("postgresql://nivaxel:secret@127.0.0.1:" + std::to_string(Pg().port()) + "/postgres");
        ADD_FAILURE() << "a password on the command line was taken";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("password file"), std::string::npos) << e.what();
    }
    try {
        OpenPostgres("host=127.0.0.1 port=" + std::to_string(Pg().port()) + " user=nivaxel passfile=/nonexistent");
        ADD_FAILURE() << "connected without the password";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.unavailable);
        EXPECT_NE(std::string(e.what()).find("cannot connect to PostgreSQL"), std::string::npos) << e.what();
    }

    auto c = OpenPostgres(Pg().Conninfo());
    c->Exec("SELECT 1");
    Pg().Stop();
    for (int i = 0; i < 2; ++i) { // the first meets the lost link, the next the reconnect failing
        try {
            c->Prepare("SELECT 1")->Step();
            ADD_FAILURE() << "a statement ran without a server";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.unavailable) << e.what();
        }
    }
    const auto down = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pg().Start());
    auto s = c->Prepare("SELECT 41 + 1");
    ASSERT_TRUE(s->Step()); // the same connection, back by itself
    EXPECT_EQ(s->Int(0), 42);
    std::printf("PostgreSQL restarted and the connection back in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - down)
                                           .count()));
}

} // namespace
