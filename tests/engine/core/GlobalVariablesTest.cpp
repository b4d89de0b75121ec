/*
 * Checks how global variables and connections are found, changed and copied while they are held in
 * memory, with no XML involved. Variables are separate heap objects that belong to the
 * GlobalParameters holding them, so the copy tests compare pointers and delete the original before
 * using the copies again. Lookup rules for repeated names differ: the first variable gives the
 * value, the last one gives the hidden flag, and connections are found from the last entry. One
 * test runs several threads on a single object, which needs addParam, getParam and isTransient to
 * work while the others change the list.
 */
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <vector>

#include "engine/core/GlobalParameters.h"

namespace {

// One command line argument and its outcome. When applied is false the last three fields are not
// looked at.
struct DefineCase {
  const char* arg;
  bool applied;
  const char* name;
  const char* value;
  bool hidden;
};

class CommandLineDefine : public testing::TestWithParam<DefineCase> {};

TEST_P(CommandLineDefine, SetsOrIgnores) {
  const DefineCase& c = GetParam();
  GlobalParameters gp;
  // Each case starts from a new object with one argument, so a single variable or none is the
  // whole effect.
  gp.updateFromCommandLine(QStringList{QString::fromUtf8(c.arg)});
  if (!c.applied) {
    EXPECT_TRUE(gp.globalVariables.isEmpty()) << c.arg;
    // An ignored argument must not leave its name behind either, even if it looked like a
    // definition at first.
    EXPECT_TRUE(gp.commandLineNames.isEmpty());
    return;
  }
  ASSERT_EQ(gp.globalVariables.size(), 1) << c.arg;
  const GlobalVariable* v = gp.globalVariables.first();
  EXPECT_EQ(v->name, QString::fromUtf8(c.name));
  // Values from the command line stay text: "1" is stored as a string and is not turned into a
  // number.
  EXPECT_EQ(v->value.type(), QVariant::String);
  EXPECT_EQ(v->value.toString(), QString::fromUtf8(c.value));
  // Matters for "-Dy=", where the value is empty but must not be null, so that it still counts as
  // given.
  EXPECT_FALSE(v->value.toString().isNull());
  EXPECT_EQ(v->hidden, c.hidden);
  // The name is recorded without the star, so "-d*pw=s3" is found under "pw".
  EXPECT_TRUE(gp.commandLineNames.contains(QString::fromUtf8(c.name)));
}

// The option letter may be in either case, and a star before the name makes the variable hidden.
// The split is at the first equals sign, so "-Da=b=c" sets a to "b=c". Without an equals sign, or
// with nothing before it, the argument is ignored.
INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLineDefine,
    testing::Values(DefineCase{"-Dx=1", true, "x", "1", false},
                    DefineCase{"-d*pw=s3", true, "pw", "s3", true},
                    DefineCase{"-D=v", false, "", "", false},
                    DefineCase{"-Dnone", false, "", "", false},
                    DefineCase{"-Dy=", true, "y", "", false},
                    DefineCase{"-Da=b=c", true, "a", "b=c", false},
                    // Other options and plain words are not "-D".
                    DefineCase{"-Wx=1", false, "", "", false},
                    DefineCase{"Dx=1", false, "", "", false},
                    DefineCase{"-", false, "", "", false}));

TEST(GlobalVariables, DefineKeepsAnExistingHiddenVariableHidden) {
  GlobalParameters gp;
  gp.addParam(QStringLiteral("pw"), QStringLiteral("old"), true);
  // Neither argument has a star. The first must not uncover a variable that was hidden before, and
  // the second shows that a new one starts visible.
  gp.updateFromCommandLine(QStringList{QStringLiteral("-Dpw=new"), QStringLiteral("-Dother=1")});
  EXPECT_EQ(gp.getParam(QStringLiteral("pw")).toString(), QStringLiteral("new"));
  EXPECT_TRUE(gp.isTransient(QStringLiteral("pw")));
  EXPECT_FALSE(gp.isTransient(QStringLiteral("other")));
}

TEST(GlobalVariables, ArrayFormOfTheCommandLine) {
  GlobalParameters gp;
  // The graph name stands among the options, as on a real command line; the options after it must
  // still take effect.
  const char16_t* argv[] = {u"graph.tarvelin", u"-Dx=1", u"-D*k=2"};
  gp.updateFromCommandLine(3, argv);
  EXPECT_EQ(gp.getParam(QStringLiteral("x")).toString(), QStringLiteral("1"));
  EXPECT_TRUE(gp.isTransient(QStringLiteral("k")));
}

TEST(GlobalVariables, FirstAnswersValueLastAnswersHiddenFlag) {
  GlobalParameters gp;
  // Appended directly because addParam would change the existing "a" instead of adding a second
  // one. The object takes over the new records and deletes them.
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("first"), false));
  gp.globalVariables.append(new GlobalVariable(QStringLiteral("a"), QStringLiteral("second"), true));
  EXPECT_EQ(gp.getParam(QStringLiteral("a")).toString(), QStringLiteral("first"));
  EXPECT_TRUE(gp.isTransient(QStringLiteral("a")));
  // An unknown name gives an invalid variant, which is not the same as an empty string, and it
  // counts as not hidden.
  EXPECT_FALSE(gp.getParam(QStringLiteral("missing")).isValid());
  EXPECT_FALSE(gp.isTransient(QStringLiteral("missing")));
  // addParam changes the first one only.
  gp.addParam(QStringLiteral("a"), QStringLiteral("new"), false);
  EXPECT_EQ(gp.globalVariables[0]->value.toString(), QStringLiteral("new"));
  EXPECT_EQ(gp.globalVariables[1]->value.toString(), QStringLiteral("second"));
}

TEST(GlobalVariables, ResetClearsValuesKeepsNamesAndFlags) {
  GlobalParameters gp;
  gp.addParam(QStringLiteral("a"), QStringLiteral("1"), true);
  gp.addParam(QStringLiteral("b"), QStringLiteral("2"), false);
  gp.resetAllGlobalParameters();
  ASSERT_EQ(gp.globalVariables.size(), 2);
  // After a reset the value is invalid, just as for a name that does not exist; the remaining
  // record shows in the hidden flag and in the list.
  EXPECT_FALSE(gp.getParam(QStringLiteral("a")).isValid());
  EXPECT_TRUE(gp.isTransient(QStringLiteral("a")));
  EXPECT_EQ(gp.globalVariables[1]->name, QStringLiteral("b"));
}

TEST(GlobalVariables, CopiesOwnTheirVariables) {
  // Created on the heap so that it can be deleted while its copies are still in use.
  auto* original = new GlobalParameters;
  original->addParam(QStringLiteral("a"), QStringLiteral("1"), false);
  original->globalVariables[0]->savedValue = QStringLiteral("s");
  GlobalParameters byCopy(*original);
  GlobalParameters byAssign;
  byAssign = *original;
  GlobalParameters byPointer(original);
  // Changed after the copies were made. A copy that shared the record would now read "changed"
  // instead of "1".
  original->addParam(QStringLiteral("a"), QStringLiteral("changed"), false);
  for (GlobalParameters* copy : {&byCopy, &byAssign, &byPointer}) {
    ASSERT_EQ(copy->globalVariables.size(), 1);
    EXPECT_NE(copy->globalVariables[0], original->globalVariables[0]);
    EXPECT_EQ(copy->getParam(QStringLiteral("a")).toString(), QStringLiteral("1"));
  }
  // The copy constructor keeps the saved value; copyFrom does not.
  EXPECT_EQ(byCopy.globalVariables[0]->savedValue.toString(), QStringLiteral("s"));
  EXPECT_TRUE(byPointer.globalVariables[0]->savedValue.isNull());
  delete original;  // each object deletes only its own records
  // With the original gone, writing to one copy must neither touch freed memory nor show up in
  // another copy.
  byCopy.addParam(QStringLiteral("a"), QStringLiteral("2"), false);
  EXPECT_EQ(byAssign.getParam(QStringLiteral("a")).toString(), QStringLiteral("1"));
}

TEST(GlobalVariables, ConcurrentWritersAndReadersKeepEveryVariable) {
  GlobalParameters gp;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<QThread*> threads;
  std::atomic<int> badReads{0};
  for (int t = 0; t < kThreads; ++t) {
    // The lambda holds references to gp and badReads, so both have to outlive the threads; t is
    // copied because the loop goes on changing it.
    threads.push_back(QThread::create([&gp, &badReads, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and index together make each name unique, from v0_0 to v3_199, so no thread
        // overwrites the variable of another.
        const QString name = QStringLiteral("v%1_%2").arg(t).arg(i);
        gp.addParam(name, name, false);
        // Reads back its own variable while other threads add theirs, so a wrong answer means that
        // the list was seen half changed.
        if (gp.getParam(name).toString() != name) ++badReads;
        // The result does not matter. The call searches the list for the hidden flag while other
        // threads are adding to it.
        gp.isTransient(QStringLiteral("v0_0"));
      }
    }));
  }
  for (QThread* th : threads) th->start();
  for (QThread* th : threads) {
    // Waiting comes before the delete and before the final checks, which read the list directly
    // and therefore need all writers to be finished.
    th->wait();
    delete th;
  }
  EXPECT_EQ(badReads.load(), 0);
  // 4 threads with 200 names each must give 800 records; a lost addition would make it fewer.
  EXPECT_EQ(gp.globalVariables.size(), kThreads * kPerThread);
}

}  // namespace

namespace {

TEST(Connections, IndexOfTheLastConnectionOfThatName) {
  GlobalParameters gp;
  // The three lists get the same names, so one sequence shows the rule for each kind: "a" is at 0
  // and 2 and the answer is 2, while "b" is at 1.
  for (const char* n : {"a", "b", "a"}) {
    DbConnection c;
    c.name = QString::fromUtf8(n);
    gp.odbcConnections.append(c);
    gp.oleDbConnections.append(c);
    GlobalParameters::OneLLMConnection l;
    l.name = QString::fromUtf8(n);
    gp.llmConnections.append(l);
  }
  EXPECT_EQ(gp.getIdxODBCConnection(QStringLiteral("a")), 2);
  EXPECT_EQ(gp.getIdxOleDBConnection(QStringLiteral("b")), 1);
  EXPECT_EQ(gp.getIdxLLMConnection(QStringLiteral("a")), 2);
  // Names are compared with regard to case, and a name that is not there, the empty one included,
  // gives -1.
  EXPECT_EQ(gp.getIdxODBCConnection(QStringLiteral("A")), -1);
  EXPECT_EQ(gp.getIdxLLMConnection(QStringLiteral("")), -1);
}

TEST(Connections, ResetAndCopyFrom) {
  GlobalParameters gp;
  gp.nRetryODBC = 3;
  gp.delayOleDB = 4;
  gp.llmStopInteractive = 2;
  gp.informationText = QStringLiteral("kept by copyFrom");
  // A state of the source that must not travel: the target has to stay Complete after copyFrom.
  gp.runningState = GlobalParameters::Error;
  gp.odbcConnections.append(DbConnection());
  GlobalParameters target;
  target.informationText = QStringLiteral("target's own");
  target.dataDirReadSetting = QStringLiteral("/mine");
  // Takes over retries, delays, connections and users, but leaves the target its own information
  // text, folders and running state.
  target.copyFrom(&gp);
  EXPECT_EQ(target.nRetryODBC, 3);
  EXPECT_EQ(target.delayOleDB, 4);
  EXPECT_EQ(target.llmStopInteractive, 2);
  EXPECT_EQ(target.odbcConnections.size(), 1);
  EXPECT_EQ(target.users.size(), 2);
  EXPECT_EQ(target.informationText, QStringLiteral("target's own"));
  EXPECT_EQ(target.dataDirReadSetting, QStringLiteral("/mine"));
  EXPECT_EQ(target.runningState.load(), GlobalParameters::Complete);

  gp.reset();
  EXPECT_EQ(gp.runningState.load(), GlobalParameters::Complete);
  // Reset leaves no users at all, unlike a new object, which starts with two.
  EXPECT_TRUE(gp.users.isEmpty());
  EXPECT_TRUE(gp.odbcConnections.isEmpty());
  EXPECT_EQ(gp.nRetryODBC, 0);
  // The delay returns to 10, not to zero like the retry counter. The information text further down
  // is not touched by a reset.
  EXPECT_EQ(gp.delayOleDB, 10);
  EXPECT_EQ(gp.llmStopInteractive, 0);
  EXPECT_EQ(gp.informationText, QStringLiteral("kept by copyFrom"));
}

}  // namespace
