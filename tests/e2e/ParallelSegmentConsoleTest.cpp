// A parallel segment whose copy 0 has no row for a long while, through the real console: the
// rows are dealt by runs of column k, a script in every copy drops the first rows, and the run
// of "b" is longer than the entry's partition holds, so that the entry waits for the copy that
// reads "b" while copy 0 waits for rows that come after them. Each graph runs five times; every
// run must end (it is killed after 30 s, a hang guard far above the second or two it needs)
// with exit 0 and the rows of the same graph without the segment, compared as sorted lines.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/common/TestSupport.h"

namespace {

const QString kBinDir = QStringLiteral(TARVELIN_BIN_DIR);
constexpr int kRuns = 5;
constexpr int kHangGuardMs = 30000;

// The action between the script and the exit of the segment (idx 4), if any.
struct Middle {
  const char* label;
  const char* xml;
};

const Middle kMiddles[] = {
    {"ScriptOnly", ""},
    {"ChangeDataType", "<ChangeDataType idx='4'><toKey><c>v</c></toKey></ChangeDataType>"},
    {"SortedAggregate",
     "<aggregate idx='4' inRAMAlgo='0' checkSort='0'><OneAggregate counts='1'><GroupBy><v name='k'/></GroupBy>"
     "<OutputVars/></OneAggregate></aggregate>"},
    {"PartitionedSort", "<PartitionedSort idx='4' partitioningVariable='k'><field type='0'>v</field></PartitionedSort>"},
};

// The rows of in.csv (k,v; v counts the rows from 0) and the rows the script keeps.
struct Input {
  const char* label;
  int rowsOfA;
  int rowsOfB;
  int rowsOfC;
  const char* keep;  // the script's condition on its row r
};

const Input kInputs[] = {
    {"RunOfB100kAfterDroppedA", 10, 100000, 10, "r.col(0) != 'a'"},
    {"First100kOf300kDropped", 10, 299980, 10, "Number(r.col(1)) >= 100000"},
};

QByteArray csvOf(const Input& in) {
  QByteArray csv("k,v\n");
  int v = 0;
  const auto add = [&](const char* key, int n) {
    for (int i = 0; i < n; ++i) {
      csv += key;
      csv += ',';
      csv += QByteArray::number(v++);
      csv += '\n';
    }
  };
  add("a", in.rowsOfA);
  add("b", in.rowsOfB);
  add("c", in.rowsOfC);
  return csv;
}

// readCSV -> [MultithreadRun 'in' (rowBufferSize 1) ->] script -> [middle ->]
// [MultithreadRun 'out' (nThreads, partitionOn k) ->] writeCSV; copies 0 without the segment.
QByteArray graphOf(const Middle& m, const Input& in, int copies, const QString& output) {
  const bool segment = copies > 0;
  const bool middle = m.xml[0] != 0;
  QString actions = QStringLiteral("<readCSV idx='1' encoding='UTF-8' fileName=':/in.csv'/>\n");
  if (segment) actions += QStringLiteral("<MultithreadRun idx='10' name='in' rowBufferSize='1'/>\n");
  actions += QStringLiteral(
                 "<Generic idx='3' id='keep'>\n<Script>\n"
                 "function init(){setOutputRowSize(0,2); return 0;}\n"
                 "function run(){var r=getNextRow(); if (r.isNull) return 1; if (%1){r.write(0); writeEOL(0);} return 0;}\n"
                 "function parallelRun(c){return true;}\n"
                 "</Script>\n</Generic>\n")
                 .arg(QString::fromUtf8(in.keep).toHtmlEscaped());
  if (middle) actions += QString::fromUtf8(m.xml) + QLatin1Char('\n');
  if (segment) actions += QStringLiteral("<MultithreadRun idx='11' name='out' nThreads='%1' partitionOn='k'/>\n").arg(copies);
  actions += QStringLiteral("<writeCSV idx='21' sep=',' encoding='1' filename=':/%1'/>\n<RunToFinishLine idx='22'/>\n").arg(output);

  std::vector<int> road{1};
  if (segment) road.push_back(10);
  road.push_back(3);
  if (middle) road.push_back(4);
  if (segment) road.push_back(11);
  road.push_back(21);
  road.push_back(22);
  QString connectors;
  for (size_t i = 0; i + 1 < road.size(); ++i)
    connectors +=
        QStringLiteral("<c idxSrc='%1' idxDest='%2' idxPinOut='0' idxPinIn='0'/>\n").arg(road[i]).arg(road[i + 1]);
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<GlobalParameters/>\n<ACTIONS>\n%1"
             "</ACTIONS>\n<CONNECTORS>\n%2</CONNECTORS>\n</TARVELIN>\n")
      .arg(actions, connectors)
      .toUtf8();
}

struct Outcome {
  bool ended = false;
  int exitCode = -1;
  QString err;
};

// One console run, killed when it has not ended within the hang guard.
Outcome runConsole(const QString& work, const QString& graph) {
  Outcome o;
  QProcess p;
  p.setWorkingDirectory(work);
  p.start(kBinDir + QStringLiteral("/TarvelinConsole"), {graph});
  if (!p.waitForStarted(10000)) return o;
  o.ended = p.waitForFinished(kHangGuardMs);
  if (!o.ended) {
    p.kill();
    p.waitForFinished();
  }
  o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  o.err = QString::fromUtf8(p.readAllStandardError());
  return o;
}

std::vector<QByteArray> sortedLines(const QString& path) {
  std::vector<QByteArray> lines;
  for (const QByteArray& l : testsupport::readFile(path).split('\n'))
    if (!l.isEmpty()) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The first line where two sorted outputs part, for the failure message.
std::string firstDifference(const std::vector<QByteArray>& a, const std::vector<QByteArray>& b) {
  const auto d = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  const std::string left = d.first == a.end() ? "(end)" : d.first->toStdString();
  const std::string right = d.second == b.end() ? "(end)" : d.second->toStdString();
  return std::to_string(a.size()) + " lines against " + std::to_string(b.size()) + " of the serial graph; first: " +
         left + " / " + right;
}

using Params = std::tuple<int, int, int>;  // middle, copies, input

class ParallelSegmentStarvedCopy : public testing::TestWithParam<Params> {};

TEST_P(ParallelSegmentStarvedCopy, EndsWithTheRowsOfTheSerialGraph) {
  const Middle& m = kMiddles[std::get<0>(GetParam())];
  const int copies = std::get<1>(GetParam());
  const Input& in = kInputs[std::get<2>(GetParam())];
  const QString work = testsupport::makeTempDir(QStringLiteral("segment"));
  ASSERT_TRUE(testsupport::writeFile(work + QStringLiteral("/in.csv"), csvOf(in)));
  ASSERT_TRUE(testsupport::writeFile(work + QStringLiteral("/serial.tarvelin"), graphOf(m, in, 0, QStringLiteral("serial.csv"))));
  ASSERT_TRUE(
      testsupport::writeFile(work + QStringLiteral("/parallel.tarvelin"), graphOf(m, in, copies, QStringLiteral("parallel.csv"))));

  const Outcome serial = runConsole(work, QStringLiteral("serial.tarvelin"));
  ASSERT_TRUE(serial.ended && serial.exitCode == 0) << serial.err.toStdString();
  const std::vector<QByteArray> expected = sortedLines(work + QStringLiteral("/serial.csv"));
  ASSERT_GT(expected.size(), 1u);

  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    QFile::remove(work + QStringLiteral("/parallel.csv"));
    const Outcome o = runConsole(work, QStringLiteral("parallel.tarvelin"));
    ASSERT_TRUE(o.ended) << "killed after " << kHangGuardMs / 1000 << " s\n" << o.err.toStdString();
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
    const std::vector<QByteArray> got = sortedLines(work + QStringLiteral("/parallel.csv"));
    ASSERT_TRUE(got == expected) << firstDifference(got, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelSegmentStarvedCopy,
                         testing::Combine(testing::Range(0, int(std::size(kMiddles))), testing::Values(2, 4, 8),
                                          testing::Range(0, int(std::size(kInputs)))),
                         [](const testing::TestParamInfo<Params>& i) {
                           return std::string(kMiddles[std::get<0>(i.param)].label) + "_" +
                                  std::to_string(std::get<1>(i.param)) + "Copies_" +
                                  kInputs[std::get<2>(i.param)].label;
                         });

}  // namespace
