// A wall's area reads its length and height, and its price reads the area:
// changing the length recalculates both at the end of the edit, in that
// order; undo takes the length back and with it both results. Two fields
// reading each other make a cycle, which the host hears of once and which
// fails the edit. Then 200 walls change in one edit, calculated once in
// waves on worker threads and once on the calling thread, with the same
// results.
#include "examples/demo/calcdemo.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "calc/relationship.h"
#include "calc/workers.h"
#include "field/field.h"
#include "platform/os/text.h"
#include "platform/utilon/notify.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace demo {

namespace {

struct Wall {
  qor::CDBTable* table;
  FileAddress at;
  double Get(const char16_t* field) const {
    qor::RecordFreeGuard record(table->CreateRecordMap(at));
    return record.get() != nullptr ? table->GetField(field)->GetDouble(record.get()) : -1;
  }
  bool Set(qor::CDatabase& db, const char16_t* field, double value) const {
    db.BeginEdit();
    {
      qor::RecordFreeGuard record(table->CreateRecordMap(at));
      if (record.get() != nullptr) table->GetField(field)->SetDouble(record.get(), value);
    }
    return db.EndEdit(u"修改", u"修改");
  }
  void Show(const char* when) const {
    std::printf("calculation: %s: 长 %.2f 高 %.2f -> 面积 %.2f -> 造价 %.2f\n", when, Get(u"长"), Get(u"高"),
                Get(u"面积"), Get(u"造价"));
  }
};

bool Calculator(qor::CDBTable* table, const char16_t* field, const char16_t* text) {
  qor::CCompilerErrorList errors;
  table->GetField(field)->SetCalculatorScript(text, errors);
  return errors.Count() == 0;
}

// 200 walls with 面积 = 长 * 高 and 造价 = 面积 * 100; one edit changes every
// length. Answers the sum of the prices, or -1, and says how it calculated.
double WavesOf200Walls(const std::filesystem::path& dir, bool multiThread) {
  const std::u16string path = (dir / "waves.vrd").u16string();
  const std::u16string protection = (dir / "waves.vrp").u16string();
  double sum = -1;
  {
    // Multi-thread calculation needs the record cache.
    qor::CDatabase db(256, true, true);
    if (db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0)) {
      const int index = db.AddTable(u"墙", qor::TABLETYPE_NORMAL);
      qor::CDBTable* table = index >= 0 ? db.GetTable(index) : nullptr;
      bool ok = table != nullptr && table->AddField(u"长", qor::FIELDTYPE_DOUBLE) > 0 &&
                table->AddField(u"高", qor::FIELDTYPE_DOUBLE) > 0 &&
                table->AddField(u"面积", qor::FIELDTYPE_DOUBLE) > 0 &&
                table->AddField(u"造价", qor::FIELDTYPE_DOUBLE) > 0 && db.CompileAll(nullptr, true);
      std::vector<FileAddress> walls;
      if (ok) {
        db.BeginEdit();
        for (int i = 0; i < 200 && ok; ++i) {
          walls.push_back(table->NewRecord());
          qor::RecordFreeGuard record(table->CreateRecordMap(walls.back()));
          ok = record.get() != nullptr && table->GetField(u"长")->SetDouble(record.get(), 1) &&
               table->GetField(u"高")->SetDouble(record.get(), 2 + i % 5) && table->AddRecord(walls.back(), false);
        }
        ok = db.EndEdit(u"", u"") && ok && Calculator(table, u"面积", u"长 * 高") &&
             Calculator(table, u"造价", u"面积 * 100") && db.SetMultiThreadCalc(multiThread);
      }
      if (ok) {
        db.BeginEdit();
        for (size_t i = 0; i < walls.size(); ++i) {
          qor::RecordFreeGuard record(table->CreateRecordMap(walls[i]));
          if (record.get() != nullptr) table->GetField(u"长")->SetDouble(record.get(), 3 + static_cast<double>(i % 7));
        }
        ok = db.EndEdit(u"修改", u"修改");
      }
      if (ok) {
        sum = 0;
        for (const FileAddress& at : walls) sum += Wall{table, at}.Get(u"造价");
        const qor::CDBRelationship* engine = db.Relationship();
        std::printf("calculation: 200 walls %s: %d worker(s), %d wave(s), prices sum to %.2f\n",
                    multiThread ? "with the multi-thread switch" : "on one thread", engine->LastWorkerCount(),
                    engine->LastWaveCount(), sum);
      }
      db.Close();
    }
  }
  std::error_code error;
  for (const std::u16string& file : {path, protection, path + u".vornlog", path + u".vornlog.assist"}) {
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  return sum;
}

}  // namespace

bool CalculationTour(const std::filesystem::path& dir) {
  qor::InstallRelationshipEngine();
  const std::u16string path = (dir / "calc.vrd").u16string();
  const std::u16string protection = (dir / "calc.vrp").u16string();
  MessageNotifier previous = SetMessageNotifier([](std::u16string_view text, std::u16string_view) {
    std::printf("calculation: the host is told: %s\n", os::Utf16ToUtf8Lossy(std::u16string(text)).c_str());
  });
  bool ok = false;
  {
    qor::CDatabase db(256, true, false);
    if (db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0)) {
      const int index = db.AddTable(u"墙", qor::TABLETYPE_NORMAL);
      qor::CDBTable* table = index >= 0 ? db.GetTable(index) : nullptr;
      ok = table != nullptr && table->AddField(u"长", qor::FIELDTYPE_DOUBLE) > 0 &&
           table->AddField(u"高", qor::FIELDTYPE_DOUBLE) > 0 && table->AddField(u"面积", qor::FIELDTYPE_DOUBLE) > 0 &&
           table->AddField(u"造价", qor::FIELDTYPE_DOUBLE) > 0 && table->AddField(u"甲", qor::FIELDTYPE_DOUBLE) > 0 &&
           table->AddField(u"乙", qor::FIELDTYPE_DOUBLE) > 0 && db.CompileAll(nullptr, true);
      Wall wall{table, FileAddress{}};
      if (ok) {
        wall.at = table->NewRecord();
        ok = table->AddRecord(wall.at, false) && wall.Set(db, u"长", 4) && wall.Set(db, u"高", 3) &&
             Calculator(table, u"面积", u"长 * 高") && Calculator(table, u"造价", u"面积 * 100");
      }
      if (ok) {
        wall.Show("calculated");
        ok = wall.Set(db, u"长", 5);
        wall.Show("after 长 = 5");
        ok = ok && wall.Get(u"面积") == 15 && wall.Get(u"造价") == 1500;
        db.Undo();
        wall.Show("after undo");
        ok = ok && wall.Get(u"长") == 4 && wall.Get(u"造价") == 1200;
      }
      if (ok) {
        // 甲 reads 乙 and 乙 reads 甲: the edit that makes them calculate fails.
        bool refused = false;
        try {
          ok = Calculator(table, u"甲", u"乙 + 1") && Calculator(table, u"乙", u"甲 + 1");
        } catch (const char* text) {
          refused = true;
          std::printf("calculation: the calculation stops: %s\n", text);
        }
        ok = ok && refused;
      }
      db.Close();
    }
  }
  SetMessageNotifier(previous);
  if (ok) {
    // Four workers whatever the machine, so that the waves show; 200 changed
    // cells are enough for up to 20.
    const int before = qor::SetCalcWorkerCount(4);
    const double waves = WavesOf200Walls(dir, true);
    const double alone = WavesOf200Walls(dir, false);
    qor::SetCalcWorkerCount(before);
    ok = waves > 0 && waves == alone;
    std::printf("calculation: in waves and on one thread the prices %s\n", ok ? "agree" : "differ");
  }
  if (!ok) std::printf("calculation: the tour failed\n");
  std::error_code error;
  for (const std::u16string& file : {path, protection, path + u".vornlog", path + u".vornlog.assist"}) {
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  return ok;
}

}  // namespace demo
