// The parameter files: the table reader, each parser, the files the master file derives, the
// chain of them through the parser factory, and failed writes on a full disk.
#include <kestrel/file.h>
#include <kestrel/mfileparser.h>
#include <kestrel/processparams.h>
#include <silvan/filelistparser.h>
#include <silvan/parserfactory.h>
#include <silvan/toimgsetparser.h>
#include <silvan/tomfileparser.h>
#include <silvan/tpmfileparser.h>

#include "support.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#if defined(__linux__)
#include <sys/mount.h>
#endif

using kestrel::DataException;
using kestrel::FileAccessException;
using kestrel::MFileParser;
using kestrel::ParameterException;
using kestrel::ParametersTableIF;
using kestrel::processes::silvan::FileListParser;
using kestrel::processes::silvan::ParserFactory;
using kestrel::processes::silvan::TOImgSetParser;
using kestrel::processes::silvan::TOMFileParser;
using kestrel::processes::silvan::TOSceneParser;
using kestrel::processes::silvan::TPMFileParser;
using kestrel::tin::Polygon;
using testsupport::Contains;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::Thrown;
using testsupport::WriteFile;

// ---------------------------------------------------------------------------------------------
// The parameter-table reader: grammar, defaults, typed reading and its errors.

namespace {

std::unique_ptr<ParametersTableIF> Read(const std::string& path) {
    MFileParser reader(0);
    return std::unique_ptr<ParametersTableIF>(reader.Create(path));
}

}  // namespace

// LF, CR LF and a lone CR each end a line; header, comment and blank lines are no data lines;
// no line end stays in a value, and line numbers in messages count every kind of line end.
TEST(MFileTable, LineEndsHeadersCommentsAndBlankLines) {
    TempDir dir;
    const char* const files[] = {
        "!MFILE header\r\n a;1\r\n\r\n   \t\n!comment;9\nb;2\nc;x",
        "!MFILE header\ra;1\r\r\n!comment;9\rb;2\r\r\nc;x\r",
        "!MFILE header\n\na;1\r\n!comment;9\r\n\rb;2\nc;x\n",
    };
    for (const char* bytes : files) {
        auto table = Read(WriteFile(dir.File("m.txt"), bytes));
        ASSERT_TRUE(table);
        ASSERT_EQ(table->GetLineCount(), 3u) << bytes;
        EXPECT_EQ(table->GetString(0, 0), "a");
        EXPECT_EQ(table->GetInt(0, 1), 1);
        EXPECT_EQ(table->GetString(1, 1), "2") << bytes;
        EXPECT_EQ(table->GetString(2, 1), "x") << bytes;
        const auto e = Thrown<DataException>([&] { table->GetInt(2, 1); }, bytes);
        EXPECT_TRUE(e && Contains(e->GetErrorMessage(), ", line 7, column 1")) << bytes;
    }
}

// A control byte in a value would be cut off or misread by whoever uses it: refused with the
// file, line, column and the byte's place. Tab passes.
TEST(MFileTable, ControlBytesInValuesAreRefused) {
    TempDir dir;
    const char bytes[] = "a\tb;x\x01y;ok\n!h\nn\0ul;\x7F;\x1B\n";
    const std::string path = WriteFile(dir.File("m.txt"), std::string(bytes, sizeof bytes - 1));
    auto table = Read(path);
    EXPECT_EQ(table->GetString(0, 0), "a\tb");
    EXPECT_EQ(table->GetString(0, 2), "ok");
    const struct {
        int line, column;
        const char* where;
    } cases[] = {
        {0, 1, ", line 1, column 1: the value holds the control byte 0x01 at character 6"},
        {1, 0,
         ", line 3, column 0: the value holds the control byte 0x00 at character 2 of the line; "
         "only tab is allowed (a binary file, such as an image, is no parameter file)"},
        {1, 1, ", line 3, column 1: the value holds the control byte 0x7F at character 6"},
        {1, 2, ", line 3, column 2: the value holds the control byte 0x1B at character 8"}};
    for (const auto& c : cases) {
        if (const auto e =
                Thrown<DataException>([&] { table->GetString(c.line, c.column); }, c.where)) {
            EXPECT_EQ(e->GetErrorMessage().rfind(path + c.where, 0), 0u) << e->GetErrorMessage();
            // Only a NUL says that the file is binary.
            EXPECT_EQ(Contains(e->GetErrorMessage(), "binary"), Contains(c.where, "0x00"));
        }
    }
}

// Fields are trimmed but keep inner blanks, list items may have blanks around them, later
// columns do not shift earlier ones, and a file of comments and blank lines has no lines.
TEST(MFileTable, FieldsAndListsReadAsWritten) {
    TempDir dir;
    auto table =
        Read(WriteFile(dir.File("m.txt"),
                       " \tmy scene.tif\t ; -12 ;1,2,3; 4 , -5 ,+6 ;2147483647,-2147483648;e\n"));
    EXPECT_EQ(table->GetString(0, 0), "my scene.tif");
    EXPECT_EQ(table->GetInt(0, 1), -12);
    EXPECT_EQ(table->GetIntList(0, 2), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(table->GetIntList(0, 3), (std::vector<int>{4, -5, 6}));
    EXPECT_EQ(table->GetIntList(0, 4), (std::vector<int>{2147483647, -2147483648}));
    EXPECT_EQ(table->GetString(0, 5), "e");
    EXPECT_EQ(Read(WriteFile(dir.File("c.txt"), "!MFILE\n\n  \n"))->GetLineCount(), 0u);
    EXPECT_EQ(Read(WriteFile(dir.File("e.txt"), ""))->GetLineCount(), 0u);
}

TEST(MFileTable, MissingOrEmptyFieldsReadAsTypedDefaultsOrAreRefusedWithout) {
    TempDir dir;
    auto table = Read(WriteFile(dir.File("m.txt"), "only\na;;\n"));
    table->AddDefaultString("name");
    table->AddDefaultInt(-5);
    table->AddDefaultIntList({3, -1, 7});
    for (int line = 0; line < 2; ++line) {
        EXPECT_EQ(table->GetInt(line, 1), -5);
        EXPECT_EQ(table->GetIntList(line, 2), (std::vector<int>{3, -1, 7}));
        EXPECT_EQ(table->GetString(line, 2), "3,-1,7");
    }
    EXPECT_EQ(table->GetString(0, 0), "only");
    table->AddDefaultIntList({});
    EXPECT_TRUE(table->GetIntList(0, 3).empty());

    // No silent 0 or empty text: a value that is missing without a default, or empty with a
    // text default, is refused like a bad one.
    auto bare = Read(WriteFile(dir.File("bare.txt"), "a;\n"));
    EXPECT_THROW(bare->GetString(0, 1), DataException);
    bare->AddDefaultString("");
    bare->AddDefaultString("");
    EXPECT_THROW(bare->GetInt(0, 1), DataException);
    EXPECT_THROW(bare->GetString(0, 2), DataException);
    EXPECT_THROW(bare->GetString(1, 0), DataException);
    EXPECT_THROW(bare->GetString(0, -1), DataException);
}

// A value that is not of the asked type is refused with the file, line in the file and column.
TEST(MFileTable, BadValuesNameFileLineAndColumn) {
    TempDir dir;
    const std::string path = WriteFile(
        dir.File("bad.txt"), "!header\nok;1;1,2\n\nabc;x1;1,,2;99999999999;7,z;+-5;1,+-2\n");
    auto table = Read(path);
    table->AddDefaultString("");
    table->AddDefaultString("");
    const struct {
        int column;
        bool list;
        const char* value;
    } cases[] = {{0, false, "\"abc\" is not an integer"},
                 {1, false, "\"x1\" is not an integer"},
                 {2, true, "\"\" is not an integer"},
                 {3, false, "\"99999999999\" is out of the 32-bit integer range"},
                 {4, true, "\"z\" is not an integer"},
                 {5, false, "\"+-5\" is not an integer"},
                 {6, true, "\"+-2\" is not an integer"}};
    for (const auto& c : cases) {
        if (const auto e = Thrown<DataException>(
                [&] {
                    c.list ? (void)table->GetIntList(1, c.column)
                           : (void)table->GetInt(1, c.column);
                },
                c.value)) {
            EXPECT_EQ(e->GetErrorMessage(),
                      path + ", line 4, column " + std::to_string(c.column) + ": " + c.value);
            EXPECT_THAT(e->GetFunction(), HasSubstr("GetInt"));
        }
    }
}

TEST(MFileTable, UnreadableFilesGiveNoTableAndTooLargeOnesAreRefused) {
    TempDir dir;
    EXPECT_FALSE(Read(dir.File("missing.txt")));
    EXPECT_FALSE(Read(dir.Path().string()));
    const std::string large = WriteFile(dir.File("large.txt"), "a;1\n");
    std::filesystem::resize_file(large, MFileParser::kMaxFileBytes + 1);  // sparse: no disk used
    const auto e = Thrown<kestrel::FileAccessException>([&] { Read(large); });
    EXPECT_TRUE(e && e->GetFileName() == large &&
                Contains(e->GetErrorMessage(), "larger than 256 MiB"));
}

#if !defined(_WIN32)
// A pipe (as a shell's <(...) gives) is read to its end like a file.
TEST(MFileTable, PipeIsRead) {
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&fifo] { WriteFile(fifo, "!header\na;1\nb;2\n"); });
    auto table = Read(fifo);
    if (!table)
        std::ifstream release(fifo);  // lets the writer finish
    writer.join();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->GetLineCount(), 2u);
    EXPECT_EQ(table->GetInt(1, 1), 2);
}
#endif

// A file of many read chunks: lines, comments, blank lines and CR LF ends that straddle chunk
// boundaries are indexed like any others.
TEST(MFileTable, LargeFileIsIndexedAcrossReadChunks) {
    TempDir dir;
    std::string bytes = "\xEF\xBB\xBF!header\r\n";
    std::vector<std::string> names;
    for (int i = 0; i < 30000; ++i) {
        names.push_back("scene_" + std::to_string(i) + std::string(i % 61, 'x'));
        bytes += names.back() + ";" + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
        if (i % 97 == 0)
            bytes += "! comment " + std::to_string(i) + "\n";
        if (i % 89 == 0)
            bytes += " \t \r\n";
    }
    bytes += "last;-1";
    auto table = Read(WriteFile(dir.File("large.txt"), bytes));
    ASSERT_EQ(table->GetLineCount(), names.size() + 1);
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        ASSERT_EQ(table->GetString(i, 0), names[static_cast<std::size_t>(i)]);
        ASSERT_EQ(table->GetInt(i, 1), i);
    }
    EXPECT_EQ(table->GetString(30000, 0), "last");
    EXPECT_EQ(table->GetInt(30000, 1), -1);
}

// ---------------------------------------------------------------------------------------------
// The file-list parser and the parser core it shares with the other parameter-file parsers.

// Lines are read by index in any order, an empty field as an empty name; an index outside the
// lines is refused and keeps the current line.
TEST(FileListParser, ReadsLinesByIndexAndRefusesIndicesOutsideThem) {
    TempDir dir;
    FileListParser files(
        WriteFile(dir.File("list.txt"), "!MFILE\na.tif\nsub/b.tif\nc d.tif\n ;x\n"));
    EXPECT_EQ(files.GetMfileLines(), 4u);
    EXPECT_EQ(files.GetFili(), "");
    const std::pair<int, const char*> reads[] = {
        {2, "c d.tif"}, {0, "a.tif"}, {0, "a.tif"}, {3, ""}, {1, "sub/b.tif"}};
    for (const auto& [index, name] : reads) {
        files.ParseLine(index);
        EXPECT_EQ(files.GetFili(), name) << index;
    }
    for (const int index : {4, -1, INT_MIN}) {
        if (const auto e = testsupport::Thrown<DataException>([&] { files.ParseLine(index); })) {
            EXPECT_EQ(e->GetErrorMessage(),
                      "Index " + std::to_string(index) + " is outside of valid range: 4");
            testsupport::ExpectThrownFrom(
                *e, "void kestrel::processes::silvan::FileListParser::ParseLine(int)",
                "filelistparser.cpp");
        }
    }
    EXPECT_EQ(files.GetFili(), "sub/b.tif");
}

// ---------------------------------------------------------------------------------------------
// The image-set parser: typed scene lines, radiometric difference levels, defaults and errors.

namespace {

std::string WriteImgSet(const TempDir& dir, const std::string& lines) {
    return WriteFile(dir.File("imgset.txt"), "!IMGSET created for MELDRA\n" + lines);
}

}  // namespace

TEST(TOImgSetParser, ReadsTypedLinesAndEncodesLevels) {
    TempDir dir;
    const struct {
        const char* line;
        const char* sceneId;
        RadiometricDiff level;
        int pxErr;
    } cases[] = {
        {"scene1;moderate;2", "scene1", RadioDifModerate, 2},
        {"s2;High;-7", "s2", RadioDifHigh, -7},
        {"s3;HIGHER;0", "s3", RadioDifHigh, 0},
        {"s4;high ;1", "s4", RadioDifHigh, 1},
        {"s5;medium;3", "s5", RadioDifAny, 3},
        {"s6;lowest;4", "s6", RadioDifLow, 4},
        {"s7;VeryLow;5", "s7", RadioDifAny, 5},
        {"s8;any;6", "s8", RadioDifAny, 6},
        {"s9;hig;8", "s9", RadioDifAny, 8},
    };
    std::string lines;
    for (const auto& c : cases)
        lines += std::string(c.line) + "\n";
    TOImgSetParser parser(WriteImgSet(dir, lines), RadioDifLow, 99);

    EXPECT_EQ(parser.GetSceneId(), "");
    EXPECT_EQ(parser.GetRadioDif(), RadioDifAny);
    EXPECT_EQ(parser.GetDbmPxErr(), 0);
    ASSERT_EQ(parser.GetMfileLines(), 9u);
    // Backwards, so that nothing depends on reading in file order.
    for (int i = 8; i >= 0; --i) {
        parser.ParseLine(i);
        EXPECT_EQ(parser.GetSceneId(), cases[i].sceneId);
        EXPECT_EQ(parser.GetRadioDif(), cases[i].level) << cases[i].line;
        EXPECT_EQ(parser.GetDbmPxErr(), cases[i].pxErr);
    }
}

// The constructor's level is registered as its text and read back through the encoding, so
// each level survives the round trip and any other value reads as RadioDifAny.
TEST(TOImgSetParser, ColumnsLeftOutReadAsConstructorDefaults) {
    TempDir dir;
    const std::string path = WriteImgSet(dir, "only\n;;\n");
    const RadiometricDiff levels[] = {RadioDifAny, RadioDifLow, RadioDifModerate, RadioDifHigh};
    for (const RadiometricDiff level : levels) {
        TOImgSetParser parser(path, level, 5);
        for (int line = 0; line < 2; ++line) {
            parser.ParseLine(line);
            EXPECT_EQ(parser.GetRadioDif(), level);
            EXPECT_EQ(parser.GetDbmPxErr(), 5);
        }
        EXPECT_EQ(parser.GetSceneId(), "");
    }
    for (const int outside : {-1, 4, 1000}) {
        TOImgSetParser parser(path, static_cast<RadiometricDiff>(outside), -3);
        parser.ParseLine(0);
        EXPECT_EQ(parser.GetRadioDif(), RadioDifAny);
        EXPECT_EQ(parser.GetDbmPxErr(), -3);
    }
}

// ---------------------------------------------------------------------------------------------
// The preparation parameter file parser: typed columns, the process's defaults and errors.

namespace {

using Channels = std::vector<unsigned int>;
using Ints = std::vector<int>;

// A parser with the process defaults channels 4,5, segment 2, dbiw 10,20, background "0" and
// edge clipping 3.
std::unique_ptr<TPMFileParser> Open(const std::string& path, Channels dbic = {4, 5}) {
    Ints dbiw{10, 20};
    return std::make_unique<TPMFileParser>(path, dbic, 2, dbiw, "0", 3);
}

std::string WritePrep(const TempDir& dir, const std::string& lines) {
    return WriteFile(dir.File("prep.txt"), "!MFILE created for VARNOK\n" + lines);
}

void ExpectLine(const TPMFileParser& p, const std::string& fili, const Channels& dbic, int mmseg,
                const Ints& dbiw, const std::string& srcBgd, int edgeClip) {
    EXPECT_EQ(p.GetFili(), fili);
    EXPECT_EQ(p.GetDbic(), dbic);
    EXPECT_EQ(p.GetMmseg(), mmseg);
    EXPECT_EQ(p.GetDbiw(), dbiw);
    EXPECT_EQ(p.GetSrcBgd(), srcBgd);
    EXPECT_EQ(p.GetEdgeClip(), edgeClip);
}

}  // namespace

// Lines are read in any order and nothing of one line stays in the next; columns left out or
// empty read as the process's values, the channel list expanded like a read one.
TEST(TPMFileParser, ReadsTypedLinesAndProcessDefaults) {
    TempDir dir;
    auto p = Open(WritePrep(dir,
                            "a.tif;3;1;;-9999;0\n"
                            "d:\\img\\b.tif;1,2,3,4;7;0,1,-2;none;12\n"
                            "c.tif\n"
                            ";;;;;\n"));
    ExpectLine(*p, "", {}, 0, {}, "", 0);
    ASSERT_EQ(p->GetMfileLines(), 4u);
    p->ParseLine(1);
    ExpectLine(*p, "d:\\img\\b.tif", {1, 2, 3, 4}, 7, {0, 1, -2}, "none", 12);
    p->ParseLine(0);
    ExpectLine(*p, "a.tif", {3}, 1, {10, 20}, "-9999", 0);
    p->ParseLine(2);
    ExpectLine(*p, "c.tif", {4, 5}, 2, {10, 20}, "0", 3);
    p->ParseLine(3);
    ExpectLine(*p, "", {4, 5}, 2, {10, 20}, "0", 3);
}

// A channel list naming no channel is refused, whether it comes from the line or from the
// process default; a default channel number above INT_MAX does not come back as a channel.
TEST(TPMFileParser, ChannelListsNamingNoChannelAreRefused) {
    TempDir dir;
    const std::string path = WritePrep(dir, "a.tif;1;1\nb.tif;2,0;2\nc.tif\n");
    auto p = Open(path, {1, 4294967295u});
    p->ParseLine(0);
    const auto e = testsupport::Thrown<DataException>([&] { p->ParseLine(1); });
    EXPECT_TRUE(e && testsupport::Contains(e->GetErrorMessage(), "\"2,0\""));
    // The columns before the channel list hold the new line, the later ones the old.
    EXPECT_EQ(p->GetFili(), "b.tif");
    EXPECT_EQ(p->GetMmseg(), 1);
    EXPECT_THROW(p->ParseLine(2), DataException);
    EXPECT_EQ(p->GetDbic(), (Channels{1}));
}

// Copies, made by construction or assignment, outlive the original and share nothing that
// reading writes: used on several threads at once, each reads its own lines intact.
TEST(TPMFileParser, CopiesAreIndependentAcrossThreads) {
    TempDir dir;
    const int lines = 300;
    // Lists of many lengths, so that a list shared between threads would be seen torn.
    const auto dbiwOf = [](int i) {
        Ints list;
        for (int k = 0; k < 1 + (i * 7) % 40; ++k)
            list.push_back(i * 100 + k);
        return list;
    };
    std::string text;
    for (int i = 0; i < lines; ++i) {
        std::string dbiw;
        for (const int v : dbiwOf(i))
            dbiw += (dbiw.empty() ? "" : ",") + std::to_string(v);
        text += "s" + std::to_string(i) + ";" + std::to_string(i % 7 + 1) + "," +
                std::to_string(i % 5 + 1) + ";" + std::to_string(i) + ";" + dbiw + "\n";
    }
    auto original = Open(WritePrep(dir, text));
    std::vector<TPMFileParser> copies(3, *original);
    copies.push_back(*Open(WriteFile(dir.File("other.txt"), "x.tif\n")));
    copies.back() = *original;
    original.reset();

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (TPMFileParser& parser : copies) {
        threads.emplace_back([&parser, &wrong, &dbiwOf] {
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < lines; ++i) {
                    parser.ParseLine(i);
                    const Channels dbic{static_cast<unsigned int>(i % 7 + 1),
                                        static_cast<unsigned int>(i % 5 + 1)};
                    if (parser.GetDbic() != dbic || parser.GetDbiw() != dbiwOf(i) ||
                        parser.GetMmseg() != i)
                        ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(copies.back().GetMfileLines(), static_cast<unsigned int>(lines));
}

// ---------------------------------------------------------------------------------------------
// The master parameter file parser and the preparation and image-set files it writes.

namespace {

// One line of every role kind, with fields left out and empty.
const char* const kMaster =
    "!MFILE master\n"
    "/img/a.tif;1,2,3;7;0,16;0;5;low;2;fill\n"
    "C:\\img\\b.tif;4;3;;0;5;high;1;FILL\n"
    "/img/c.tif;1;2;1,1;255;0;moderate;3;prep\n"
    "d.tif;1;2;1,1;255;0;any;4;Prep\n"
    "rel/e.tif;1;2;1,1;255;0;;;PREPARE\n"
    "f.tif;2;2;3;9;1;Low;0;XPREP\n"
    "g g.tif;3;2;3;9;1;HIGH;9;\n"
    "h.tif\n";

const char* const kExpectedPrep =
    "!MFILE created for VARNOK\n"
    "/img/a.tif;1,2,3;7;0,16;0;5\n"
    "C:\\img\\b.tif;4;3;;0;5\n"
    "/img/c.tif;1;2;1,1;255;0\n"
    "d.tif;1;2;1,1;255;0\n"
    "rel/e.tif;1;2;1,1;255;0\n"
    "f.tif;2;2;3;9;1\n"
    "g g.tif;3;2;3;9;1\n"
    "h.tif;;;;;\n";

const char* const kExpectedImgSet =
    "!IMGSET created for MELDRA\n"
    "a.tif;low;2\n"
    "b.tif;high;1\n"
    "f.tif;Low;0\n"
    "g g.tif;HIGH;9\n"
    "h.tif;;\n";

struct Master {
    TempDir dir;
    std::string path = WriteFile(dir.File("master.txt"), kMaster);
    TOMFileParser parser{path};
};

std::vector<std::string> PrepGetters(const TOMFileParser& p) {
    return {p.GetFili(), p.GetDbic(), p.GetMmseg(), p.GetDbiw(), p.GetSrcBgd(), p.GetEdgeClip()};
}
std::vector<std::string> FillGetters(const TOMFileParser& p) {
    return {p.GetRadioDif(), p.GetDbmPxErr(), p.GetRole()};
}

}  // namespace

// Each writer reads only its own columns; the image-set writer upper-cases the role.
TEST(TOMFileParser, GettersHoldTheLastLineOfEachWritersMode) {
    TempDir dir;
    TOMFileParser parser(
        WriteFile(dir.File("m.txt"), "x.tif;1;2;3;4;5;low;2;fill\ny.tif;9;8;7;6;5;high;3;Prep\n"));
    EXPECT_EQ(PrepGetters(parser), std::vector<std::string>(6));
    EXPECT_EQ(FillGetters(parser), std::vector<std::string>(3));
    parser.WriteImgSet(dir.File("imgset.txt"));
    EXPECT_EQ(FillGetters(parser), (std::vector<std::string>{"high", "3", "PREP"}));
    EXPECT_EQ(parser.GetDbic(), "");
    parser.WriteMFilePrep(dir.File("prep.txt"));
    EXPECT_EQ(PrepGetters(parser), (std::vector<std::string>{"y.tif", "9", "8", "7", "6", "5"}));
    EXPECT_EQ(FillGetters(parser), (std::vector<std::string>{"high", "3", "PREP"}));
    EXPECT_EQ(ReadFile(dir.File("imgset.txt")), "!IMGSET created for MELDRA\nx.tif;low;2\n");
}

TEST(TOMFileParser, OnlyPrepRolesGiveAnImgSetWithTheHeaderAlone) {
    TempDir dir;
    TOMFileParser parser(WriteFile(dir.File("m.txt"), "x.tif;1;2;3;4;5;low;2;PREP\n"));
    parser.WriteImgSet(dir.File("imgset.txt"));
    parser.WriteMFilePrep(dir.File("prep.txt"));
    EXPECT_EQ(ReadFile(dir.File("imgset.txt")), "!IMGSET created for MELDRA\n");
    EXPECT_EQ(ReadFile(dir.File("prep.txt")), "!MFILE created for VARNOK\nx.tif;1;2;3;4;5\n");
}

// A file that cannot be created, or written, is an error, not a silent success.
TEST(TOMFileParser, UncreatableOrUnwritableOutputThrowsAndLeavesNoFile) {
    Master m;
    const std::string out = m.dir.File("no-such-dir/prep.txt");
    for (auto write : {&TOMFileParser::WriteMFilePrep, &TOMFileParser::WriteImgSet}) {
        if (const auto e =
                testsupport::Thrown<FileAccessException>([&] { (m.parser.*write)(out); }, out)) {
            EXPECT_EQ(e->GetFileName(), out);
            EXPECT_EQ(e->GetType(), FileAccessException::CreateFailed);
            EXPECT_EQ(static_cast<int>(e->GetType()), 5);
            EXPECT_THAT(e->GetErrorMessage(), HasSubstr(out));
            EXPECT_EQ(e->GetSourceFile(), "tomfileparser.cpp");
            EXPECT_THAT(e->GetFunction(), HasSubstr("TOMFileParser::Write"));
        }
        EXPECT_FALSE(std::filesystem::exists(m.dir.File("no-such-dir")));
    }
    EXPECT_THROW(m.parser.WriteImgSet(m.dir.Path().string()), FileAccessException);
#if defined(__linux__)
    // A device that refuses every write: the failure surfaces when the lines are flushed.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_THROW(m.parser.WriteMFilePrep("/dev/full"), FileAccessException);
    }
#endif
}

// Both derived files byte for byte; the parser keeps its own copy of the master file, so a
// derived file may replace it.
TEST(TOMFileParser, WritesBothDerivedFilesByteForByteEvenOverItsOwnMasterFile) {
    Master m;
    EXPECT_EQ(m.parser.GetMfileLines(), 8u);
    m.parser.WriteMFilePrep(m.path);
    m.parser.WriteImgSet(m.dir.File("imgset.txt"));
    EXPECT_EQ(ReadFile(m.path), kExpectedPrep);
    EXPECT_EQ(ReadFile(m.dir.File("imgset.txt")), kExpectedImgSet);
    EXPECT_EQ(m.parser.GetMfileLines(), 8u);
}

// A record whose line in a derived file would begin with "!" would read back as a comment, so
// the file would lose it: refused naming the master file, line and value, and the previous
// output stays as it was.
TEST(TOMFileParser, RecordsThatWouldReadBackAsCommentsAreRefused) {
    TempDir dir;
    const std::string prep = WriteFile(dir.File("prep.txt"), "previous prep\n");
    const std::string imgset = WriteFile(dir.File("imgset.txt"), "previous imgset\n");
    const struct {
        const char* master;
        bool prepRefused;
        bool imgsetRefused;
        const char* value;
    } cases[] = {
        {"a.tif;1\n !bang.tif;1;2;3;4;5;low;2;fill\n", true, true, "!bang.tif"},
        {"a.tif;1\ndir/!b.tif;1;2;3;4;5;low;2;fill\n", false, true, "!b.tif"},
        {"a.tif;1\ndir/!b.tif;1;2;3;4;5;low;2;prep\n", false, false, ""},
    };
    for (const auto& c : cases) {
        const std::string master =
            WriteFile(dir.File("master.txt"), std::string("!M\n") + c.master);
        TOMFileParser parser(master);
        const std::pair<void (TOMFileParser::*)(const std::string&), const std::string*> writers[] =
            {{&TOMFileParser::WriteMFilePrep, &prep}, {&TOMFileParser::WriteImgSet, &imgset}};
        for (const auto& [write, out] : writers) {
            const bool refused = out == &prep ? c.prepRefused : c.imgsetRefused;
            const std::string before = ReadFile(*out);
            try {
                (parser.*write)(*out);
                EXPECT_FALSE(refused) << c.master << " written to " << *out;
            } catch (const DataException& e) {
                EXPECT_TRUE(refused) << e.GetErrorMessage();
                const std::string head = master + ", line 3, column 0: the ";
                EXPECT_EQ(e.GetErrorMessage().rfind(head, 0), 0u) << e.GetErrorMessage();
                EXPECT_THAT(e.GetErrorMessage(), HasSubstr(std::string("\"") + c.value + "\""));
                EXPECT_EQ(ReadFile(*out), before);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The workflow's file chain through files on disk: a master file, the two files derived from
// it, and those read back through the parser factory with typed values.

namespace {

struct Chain {
    TempDir dir;
    std::string master = WriteFile(dir.File("master.txt"),
                                   "!MFILE true-ortho master\n"
                                   "/data/a.tif;1,2,3;7;0,16;0;5;low;2;fill\n"
                                   "D:\\data\\b.tif;4;3;;255;;High;1;prep\n"
                                   "c.tif;;;1;;1;moderate;;\n");
    std::string prep = dir.File("prep.txt");
    std::string imgset = dir.File("imgset.txt");

    Chain() {
        std::unique_ptr<TOMFileParser> parser(ParserFactory::CreateTOMFileParser(master));
        parser->WriteMFilePrep(prep);
        parser->WriteImgSet(imgset);
    }
};

}  // namespace

// The preparation file reads back typed, with the process's defaults for empty columns; the
// image-set file without the preparation lines, with the default pixel error.
TEST(FileChain, DerivedFilesReadBackTypedWithDefaultsForEmptyColumns) {
    Chain chain;
    std::vector<unsigned int> dbic{9};
    std::vector<int> dbiw{-1, 8};
    std::unique_ptr<TPMFileParser> prep(
        ParserFactory::CreateTPMFileParser(chain.prep, dbic, 11, dbiw, "-32768", 4));
    ASSERT_EQ(prep->GetMfileLines(), 3u);
    const struct {
        const char* fili;
        std::vector<unsigned int> dbic;
        int mmseg;
        std::vector<int> dbiw;
        const char* srcBgd;
        int edgeClip;
    } lines[] = {{"/data/a.tif", {1, 2, 3}, 7, {0, 16}, "0", 5},
                 {"D:\\data\\b.tif", {4}, 3, {-1, 8}, "255", 4},
                 {"c.tif", {9}, 11, {1}, "-32768", 1}};
    for (int i = 0; i < 3; ++i) {
        prep->ParseLine(i);
        EXPECT_EQ(prep->GetFili(), lines[i].fili);
        EXPECT_EQ(prep->GetDbic(), lines[i].dbic);
        EXPECT_EQ(prep->GetMmseg(), lines[i].mmseg);
        EXPECT_EQ(prep->GetDbiw(), lines[i].dbiw);
        EXPECT_EQ(prep->GetSrcBgd(), lines[i].srcBgd);
        EXPECT_EQ(prep->GetEdgeClip(), lines[i].edgeClip);
    }
    std::unique_ptr<TOImgSetParser> imgset(
        ParserFactory::CreateImgSetParser(chain.imgset, RadioDifHigh, 5));
    ASSERT_EQ(imgset->GetMfileLines(), 2u);
    imgset->ParseLine(0);
    EXPECT_EQ(imgset->GetSceneId(), "a.tif");
    EXPECT_EQ(imgset->GetRadioDif(), RadioDifLow);
    EXPECT_EQ(imgset->GetDbmPxErr(), 2);
    imgset->ParseLine(1);
    EXPECT_EQ(imgset->GetSceneId(), "c.tif");
    EXPECT_EQ(imgset->GetRadioDif(), RadioDifModerate);
    EXPECT_EQ(imgset->GetDbmPxErr(), 5);
    EXPECT_THROW(imgset->ParseLine(2), DataException);
}

// Numbers and keywords are read as they are written, whatever locale the process has set: with
// a decimal comma (de_DE) or a dotless capital I (tr_TR), nothing reads differently.
TEST(FileChain, EverythingReadsTheSameUnderAnyLocale) {
    int tried = 0;
    for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr)
            continue;  // tools/install-deps.sh generates both
        ++tried;
        struct Restore {
            ~Restore() { std::setlocale(LC_ALL, "C"); }
        } restore;
        Chain chain;
        std::unique_ptr<TOImgSetParser> imgset(
            ParserFactory::CreateImgSetParser(chain.imgset, RadioDifAny, 5));
        imgset->ParseLine(0);
        EXPECT_EQ(imgset->GetRadioDif(), RadioDifLow);
        const std::string high = WriteFile(chain.dir.File("high.txt"), "a;high;1\n");
        std::unique_ptr<TOImgSetParser> highSet(
            ParserFactory::CreateImgSetParser(high, RadioDifAny, 5));
        highSet->ParseLine(0);
        EXPECT_EQ(highSet->GetRadioDif(), RadioDifHigh) << name;

        ProcessStrategy strategy{};
        int first = 0, second = 0, third = 0;
        std::vector<int> devices;
        GetProcessParameters("gpu:devices=1,2;threads=3", strategy, first, second, third, devices);
        EXPECT_EQ(devices, (std::vector<int>{1, 2})) << name;

        std::unique_ptr<TOSceneParser> scene(
            ParserFactory::CreateSceneParser(chain.dir.File("scene.xml")));
        scene->SetOrthoNoDataValue(-9999.5f);
        auto* points = new point2_t<double>[1] {
            { 500000.25, 4100000.5 }
        };
        const Polygon<double> footprint(points, 1);
        scene->SetSceneFootprint(&footprint);
        scene->Serialize(false);
        std::unique_ptr<TOSceneParser> back(
            ParserFactory::CreateSceneParser(chain.dir.File("scene.xml")));
        EXPECT_EQ(back->GetOrthoNoDataValue(), -9999.5f) << name;
        EXPECT_EQ(back->GetSceneFootprint()->points[0].x, 500000.25) << name;
        EXPECT_EQ(back->GetSceneFootprint()->points[0].y, 4100000.5) << name;
    }
    if (tried == 0)
        GTEST_SKIP() << "neither de_DE.UTF-8 nor tr_TR.UTF-8 is installed";
}

TEST(ParserFactory, EmptyFileNamesAreRefusedWithTheOperationsParameterName) {
    std::vector<unsigned int> dbic;
    std::vector<int> dbiw;
    const struct {
        std::function<void()> create;
        const char* parameter;
        const char* function;
    } cases[] = {
        {[] { delete ParserFactory::CreateFileListParser(""); }, "mfile", "CreateFileListParser"},
        {[] { delete ParserFactory::CreateImgSetParser("", RadioDifAny, 0); }, "ImgSet",
         "CreateImgSetParser"},
        {[] { delete ParserFactory::CreateSceneParser(""); }, "SceneXML", "CreateSceneParser"},
        {[] { delete ParserFactory::CreateTOMFileParser(""); }, "mfile", "CreateTOMFileParser"},
        {[&] { delete ParserFactory::CreateTPMFileParser("", dbic, 0, dbiw, "", 0); }, "mfile",
         "CreateTPMFileParser"},
    };
    for (const auto& c : cases) {
        if (const auto e = testsupport::Thrown<ParameterException>(c.create, c.function)) {
            EXPECT_EQ(e->GetErrorMessage(), "Empty filename");
            EXPECT_EQ(e->GetParameterName(), c.parameter);
            EXPECT_EQ(e->GetType(), ParameterException::EmptyValue);
            EXPECT_EQ(static_cast<int>(e->GetType()), 3);
            EXPECT_EQ(e->GetValue(), "");
            EXPECT_EQ(e->GetSourceFile(), "parserfactory.cpp");
            EXPECT_THAT(e->GetFunction(), HasSubstr(std::string("ParserFactory::") + c.function));
        }
    }
}

// Every parser refuses a file it cannot read ("Invalid MFILE") or without data lines ("Empty
// text file"), and a line index outside the file, from its own constructor or ParseLine; the
// factory lets the errors pass (the sanitizer build checks that nothing is left behind).
TEST(ParserFactory, EveryParserRefusesBadFilesAndIndices) {
    TempDir dir;
    const std::string missing = dir.File("no such file.txt");
    const std::string empty = WriteFile(dir.File("empty.txt"), "!MFILE\n\n  \n\t\r\n");
    const std::string two = WriteFile(dir.File("two.txt"), "!MFILE\na.tif;1;1\nb.tif;2;2\n");
    std::vector<unsigned int> dbic{1};
    std::vector<int> dbiw;
    const struct {
        const char* name;
        std::function<void(const std::string&, int)> open;
    } parsers[] = {
        {"FileListParser",
         [](const std::string& f, int i) {
             std::unique_ptr<FileListParser> p(ParserFactory::CreateFileListParser(f));
             p->ParseLine(i);
         }},
        {"TOImgSetParser",
         [](const std::string& f, int i) {
             std::unique_ptr<TOImgSetParser> p(
                 ParserFactory::CreateImgSetParser(f, RadioDifAny, 0));
             p->ParseLine(i);
         }},
        {"TPMFileParser",
         [&](const std::string& f, int i) {
             std::unique_ptr<TPMFileParser> p(
                 ParserFactory::CreateTPMFileParser(f, dbic, 0, dbiw, "", 0));
             p->ParseLine(i);
         }},
        {"TOMFileParser",
         [](const std::string& f, int) { delete ParserFactory::CreateTOMFileParser(f); }},
    };
    const std::string source[] = {"filelistparser.cpp", "toimgsetparser.cpp", "tpmfileparser.cpp",
                                  "tomfileparser.cpp"};
    for (std::size_t k = 0; k < 4; ++k) {
        const std::string name = parsers[k].name;
        for (const std::string& file : {missing, empty}) {
            if (const auto e = testsupport::Thrown<ParameterException>(
                    [&] { parsers[k].open(file, 0); }, name + " read " + file)) {
                EXPECT_EQ(e->GetErrorMessage(),
                          file == empty ? "Empty text file" : "Invalid MFILE");
                EXPECT_EQ(e->GetParameterName(), "MFILE");
                EXPECT_EQ(static_cast<int>(e->GetType()), 0);
                EXPECT_EQ(e->GetValue(), file);
                EXPECT_EQ(e->GetExpected(), "");
                EXPECT_THAT(e->GetFunction(),
                            HasSubstr(name + "::" + name + "(const std::string&"));
                EXPECT_EQ(e->GetSourceFile(), source[k]);
            }
        }
        if (name == "TOMFileParser")
            continue;  // reads lines only for its writers
        for (const int index : {2, -1}) {
            if (const auto e =
                    testsupport::Thrown<DataException>([&] { parsers[k].open(two, index); },
                                                       name + " line " + std::to_string(index))) {
                EXPECT_EQ(e->GetErrorMessage(),
                          "Index " + std::to_string(index) + " is outside of valid range: 2");
                EXPECT_THAT(e->GetFunction(), HasSubstr(name + "::ParseLine"));
                EXPECT_EQ(e->GetSourceFile(), source[k]);
            }
        }
    }
}

// A scene parser for a file not yet written holds its name and nothing read; a file that is
// malformed or misses elements is refused.
TEST(ParserFactory, SceneParserReadsAFileThatExistsAndRefusesABrokenOne) {
    TempDir dir;
    const std::string name = dir.File("later.xml");
    std::unique_ptr<TOSceneParser> scene(ParserFactory::CreateSceneParser(name));
    EXPECT_EQ(scene->GetXMLFilename(), name);
    EXPECT_EQ(scene->GetSceneFilename(), "");
    EXPECT_EQ(scene->GetMmseg(), -1);
    EXPECT_EQ(scene->GetSceneFootprint(), nullptr);
    const std::string malformed = WriteFile(dir.File("bad.xml"), "<TOSceneDesc_Document><Sou");
    EXPECT_THROW(delete ParserFactory::CreateSceneParser(malformed), kestrel::Exception);
    const std::string incomplete = WriteFile(dir.File("short.xml"),
                                             "<TOSceneDesc_Document><SourceRaster>a</SourceRaster>"
                                             "</TOSceneDesc_Document>");
    EXPECT_THROW(delete ParserFactory::CreateSceneParser(incomplete), FileAccessException);
}

namespace {

namespace fs = std::filesystem;
using kestrel::core::fileio::ScopedWriteLimit;

// Every file of a directory with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != "filler")
            files[entry.path().filename().string()] = testsupport::ReadFile(entry.path().string());
    }
    return files;
}

// Names and sizes, for a failure message that stays readable.
std::string Describe(const std::map<std::string, std::string>& files) {
    std::string text;
    for (const auto& [name, bytes] : files)
        text += name + " (" + std::to_string(bytes.size()) + " bytes) ";
    return text;
}

// The writings of every kind of output into one directory: the preparation and image-set files
// of a master file of `lines` lines, and a scene of `lines` footprint points with its DTD.
std::vector<std::function<void()>> Writers(const TempDir& source, const fs::path& out, int lines) {
    std::string text = "!MFILE master\n";
    for (int i = 0; i < lines; ++i)
        text += "/data/scene_" + std::to_string(i) + ".tif;1,2;3;;0;5;low;2;fill\n";
    const std::string master =
        WriteFile(source.File("master" + std::to_string(lines) + ".txt"), text);
    auto parser = std::make_shared<TOMFileParser>(master);
    auto scene = std::make_shared<TOSceneParser>();
    scene->SetXMLFilename((out / "scene.xml").string());
    scene->SetSceneFilename("src.tif");
    auto* points = new point2_t<double>[static_cast<std::size_t>(lines)];
    for (int i = 0; i < lines; ++i)
        points[i] = {500000.25 + i, 4100000.5 - i};
    const Polygon<double> footprint(points, static_cast<unsigned int>(lines));
    scene->SetSceneFootprint(&footprint);
    return {[parser, out] { parser->WriteMFilePrep((out / "prep.txt").string()); },
            [parser, out] { parser->WriteImgSet((out / "imgset.txt").string()); },
            [scene] { scene->Serialize(false); }};
}

// Rewrites every output with more data than there is room for, then writes the scene without
// its DTD; every writing must fail and leave the directory as it was.
void ExpectFailedRewritesChangeNothing(const TempDir& source, const fs::path& out,
                                       const std::function<void()>& beforeEach) {
    const auto before = Snapshot(out);
    for (const auto& write : Writers(source, out, 3000)) {
        beforeEach();
        EXPECT_THROW(write(), FileAccessException);
        const auto after = Snapshot(out);
        EXPECT_TRUE(after == before) << Describe(after) << "instead of " << Describe(before);
    }
    fs::remove(out / "TOSceneDesc_Document.dtd");
    beforeEach();
    EXPECT_THROW(Writers(source, out, 3000)[2](), FileAccessException);
    auto withoutDtd = before;
    withoutDtd.erase("TOSceneDesc_Document.dtd");
    const auto after = Snapshot(out);
    EXPECT_TRUE(after == withoutDtd) << Describe(after) << "instead of " << Describe(withoutDtd);
}

}  // namespace

// A rewrite that fails part way (a full disk, injected here at every stage of the writing)
// leaves the previous file byte for byte and no temporary file.
TEST(FullDisk, FailedWritesLeaveThePreviousFiles) {
    for (const long long room : {0LL, 1LL, 700LL, 5000LL, 50000LL}) {
        TempDir dir;
        for (const auto& write : Writers(dir, dir.Path() / "out", 2)) {
            fs::create_directories(dir.Path() / "out");
            write();
        }
        std::unique_ptr<ScopedWriteLimit> limit;
        ExpectFailedRewritesChangeNothing(dir, dir.Path() / "out", [&] {
            limit.reset();
            limit = std::make_unique<ScopedWriteLimit>(room);
        });
    }
}

#if defined(__linux__)
// The same on a real full file system: a small tmpfs, filled up (needs the right to mount).
TEST(FullDisk, RewritesOnAFullFileSystemLeaveThePreviousFiles) {
    TempDir dir;
    const fs::path mnt = dir.Path() / "mnt";
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        const fs::path& path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    for (const auto& write : Writers(dir, mnt, 2))
        write();
    std::FILE* filler = std::fopen((mnt / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
    ExpectFailedRewritesChangeNothing(dir, mnt, [] {});
}
#endif
