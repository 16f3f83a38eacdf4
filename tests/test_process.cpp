// The process layer: the PROC option reader, the generator factory's built-in implementation,
// and the true-ortho process base (copies, the cancel flag, generator creation).
#include <kestrel/processparams.h>
#include <kestrel/trueortho.h>
#include <silvan/toppfbase.h>

#include "support.h"

#include <memory>
#include <set>
#include <sstream>

using kestrel::DataException;
using namespace kestrel::processes;
using kestrel::processes::silvan::TOPPFBase;
using Calls = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// The PROC option reader and the generator factory's built-in implementation.

namespace {

// Holds one reader call's outputs. Each starts at 99 so a test can tell whether the reader wrote
// to it; the unreadable-text test checks they still hold 99 after a throw.
struct Parsed {
    ProcessStrategy strategy = static_cast<ProcessStrategy>(99);
    int first = 99, second = 99, third = 99;
    std::vector<int> list{99};
};

// Runs whichever reader is installed on the text, writing into a fresh Parsed. A DataException
// from the reader passes straight to the caller.
Parsed Read(const std::string& text) {
    Parsed p;
    GetProcessParameters(text, p.strategy, p.first, p.second, p.third, p.list);
    return p;
}

// The outputs as one text: strategy, first, second, third, [list].
std::string Show(const std::string& text) {
    const Parsed p = Read(text);
    // The strategy value is used as an index into the name list, so the expectations below hold
    // only if AUTO, CPU and GPU are 0, 1 and 2. at() throws for any other value, such as the 99
    // start.
    std::string out = std::vector<std::string>{"AUTO", "CPU", "GPU"}.at(p.strategy);
    for (int n : {p.first, p.second, p.third})
        out += " " + std::to_string(n);
    out += " [";
    // Joins the devices with commas and no spaces, so {3,1} prints "[3,1]" and an empty list
    // prints "[]".
    for (std::size_t i = 0; i < p.list.size(); ++i)
        out += (i ? "," : "") + std::to_string(p.list[i]);
    return out + "]";
}

}  // namespace

// The outputs map as follows: first is threads, second is streams, third is count, and the list
// holds the devices. Strategy names and setting keys are read in any case, and spaces around
// tokens are ignored. Bare numbers after "GPU:" are devices, so "GPU:0" gives [0]. Under CPU and
// AUTO a bare number is threads, and 2147483647 is the largest accepted.
TEST(ProcOption, EveryFormGivesStrategyNumbersAndDevices) {
    EXPECT_EQ(Show(""), "AUTO 0 0 0 []");
    EXPECT_EQ(Show(" \t "), "AUTO 0 0 0 []");
    EXPECT_EQ(Show("auto"), "AUTO 0 0 0 []");
    EXPECT_EQ(Show(" Auto : 8 "), "AUTO 8 0 0 []");
    EXPECT_EQ(Show("CPU"), "CPU 0 0 0 []");
    EXPECT_EQ(Show("cpu:12"), "CPU 12 0 0 []");
    EXPECT_EQ(Show("CPU: Threads = 3"), "CPU 3 0 0 []");
    EXPECT_EQ(Show("CPU:2147483647"), "CPU 2147483647 0 0 []");
    EXPECT_EQ(Show("GPU"), "GPU 0 0 0 []");
    EXPECT_EQ(Show("GPU:0"), "GPU 0 0 0 [0]");
    EXPECT_EQ(Show(" gpu : 3, 1 ;threads=4; STREAMS = 2"), "GPU 4 2 0 [3,1]");
    EXPECT_EQ(Show("GPU:streams=1;devices=2"), "GPU 0 1 0 [2]");
    EXPECT_EQ(Show("GPU:count=2;streams=3;threads=5"), "GPU 5 3 2 []");
}

// The texts cover a missing or signed number, trailing text or ';', a setting the strategy does
// not take, and an empty, repeated or doubled device. They also cover count=0, count mixed with
// devices, and an unknown key. When a DataException comes out, its message must quote the text and
// name the accepted forms. In every case the outputs must still hold 99.
TEST(ProcOption, UnreadableTextIsQuotedWholeAndLeavesOutputsAlone) {
    for (const std::string text :
         {"FPGA", "CPU:", "CPU:-1", "CPU:+4", "CPU:4x", "CPU:4;", "CPU:4;threads=2",
          "CPU:2147483648", "CPU:streams=2", "AUTO:count=1", "CPU:0,1", "GPU:0,,1", "GPU:1,1",
          "GPU:0;count=2", "GPU:count=0", "GPU:bogus=1", "GPU;", "GPU:threads=1;threads=2"}) {
        // Adds the text to any failure report from this iteration, so the failing case can be
        // identified.
        SCOPED_TRACE("PROC \"" + text + "\"");
        Parsed p;
        if (const auto e = testsupport::Thrown<DataException>([&] {
                GetProcessParameters(text, p.strategy, p.first, p.second, p.third, p.list);
            })) {
            for (const std::string& part :
                 {"Cannot read PROC option \"" + text + "\": ", std::string("\"CPU[:threads]\""),
                  std::string("\"GPU[:settings]\"")})
                EXPECT_THAT(e->what(), HasSubstr(part));
            EXPECT_THAT(e->GetFunction(), HasSubstr("GetProcessParameters("));
            EXPECT_EQ(e->GetSourceFile(), "processparams.cpp");
        }
        EXPECT_EQ(p.strategy, 99);
        EXPECT_EQ(p.first, 99);
        EXPECT_EQ(p.list, std::vector<int>{99});
    }
    // The message shows the whole text, a NUL or other control byte included.
    const std::string message =
        testsupport::ThrownMessage<DataException>([] { Read(std::string("CPU:4\0x\n", 8)); });
    EXPECT_THAT(message, HasSubstr("\"CPU:4\\x00x\\x0A\""));
}

// While the scoped reader lives, GetProcessParameters goes to the lambda, which sets strategy 5.
// After the scope ends, the built-in reader parses "CPU:4" as CPU again.
TEST(ProcOption, InstalledReaderIsUsedUntilItsScopeEnds) {
    {
        ScopedProcessParametersReader reader(
            [](const std::string&, ProcessStrategy& strategy, int&, int&, int&, std::vector<int>&) {
                strategy = static_cast<ProcessStrategy>(5);
            });
        EXPECT_EQ(Read("CPU:4").strategy, 5);
    }
    EXPECT_EQ(Read("CPU:4").strategy, PROCESS_STRATEGY_CPU);
}

// 7 is not a generator type the tests use, and every built-in creation entry point must refuse it
// with a DataException.
TEST(TrueOrthoFactory, BuiltInRefusesUnknownGeneratorTypes) {
    const auto bad = static_cast<GeneratorType>(7);
    EXPECT_THROW(TrueOrthoFactory::CreateGenerator(bad, 1), DataException);
    EXPECT_THROW(TrueOrthoFactory::CreateCPUGenerator(bad, 1), DataException);
    EXPECT_THROW(TrueOrthoFactory::CreateCudaGenerator(bad, {0}, 1, 1), DataException);
    EXPECT_THROW(TrueOrthoFactory::CreateCudaGenerator(bad, 1u, 1u, 1u), DataException);
}

// ---------------------------------------------------------------------------------------------
// The true-ortho process base: copies and the cancel flag, and generator creation from the PROC
// option through every strategy, the fallback and the kind checks.

namespace {

// A process that exposes what the base keeps for derived processes.
class Process : public TOPPFBase {
  public:
    // Left empty, because the tests only use what the base stores and creates.
    void Execute() override {}
    // These accessors expose protected base members so the tests can compare them after copies.
    std::string Proc() const { return proc; }
    std::vector<int> Values() const {
        return {processValue1, processValue2, processValue3, processValue4};
    }
    void SetValues(int a, int b, int c, int d) {
        processValue1 = a, processValue2 = b, processValue3 = c, processValue4 = d;
    }
};

// Generators alive; every test ends with none.
int liveGenerators = 0;

template <class Base>
struct Counted : Base {
    // Counts each generator built through the recording factory. TearDown checks the count is back
    // to zero, so every test must delete each generator it gets.
    Counted() : Base(GeneratorSettings()) { ++liveGenerators; }
    ~Counted() override { --liveGenerators; }
};

template <class... A>
std::string Args(A... args) {
    std::ostringstream out;
    ((out << (out.tellp() ? ", " : "") << args), ...);
    return out.str();
}

// Records every call with its arguments and answers each call as told.
class RecordingFactory : public TrueOrthoFactoryImpl {
  public:
    Calls calls;
    std::set<std::string> nulls;  // names of the calls that give null
    bool swapped = false;         // gives a generator of the other kind

    ITrueOrtho* CreateGenerator(GeneratorType type, unsigned int threads) override {
        return Record("CreateGenerator", type, Args(type, threads));
    }
    ITrueOrtho* CreateCPUGenerator(GeneratorType type, unsigned int threads) override {
        return Record("CreateCPUGenerator", type, Args(type, threads));
    }
    ITrueOrtho* CreateCudaGenerator(GeneratorType type, const std::vector<int>& devices,
                                    unsigned int threads, unsigned int streams) override {
        std::string list;
        for (int d : devices)
            list += (list.empty() ? "" : ",") + std::to_string(d);
        return Record("CreateCudaGenerator", type, Args(type, "[" + list + "]", threads, streams));
    }
    ITrueOrtho* CreateCudaGenerator(GeneratorType type, unsigned int threads, unsigned int count,
                                    unsigned int streams) override {
        return Record("CreateCudaGenerator", type, Args(type, threads, count, streams));
    }

  private:
    // Logs the call, then answers null if its name is in nulls. Both CUDA overloads share one
    // name, so a single entry covers both. Otherwise it builds the requested kind, or the other
    // kind when swapped is set.
    ITrueOrtho* Record(const std::string& name, GeneratorType type, const std::string& args) {
        calls.push_back(name + "(" + args + ")");
        if (nulls.count(name))
            return nullptr;
        if ((type == GENERATOR_TORTHO) != swapped)
            return new Counted<TorthoGenerator>;
        return new Counted<OcclusionRecovery>;
    }
};

class ProcessBase : public ::testing::Test {
  protected:
    // Members are built in declaration order, so factory exists before scope installs it. The
    // recording factory then serves every creation during the test.
    ProcessBase() : factory(std::make_shared<RecordingFactory>()), scope(factory) {}
    void TearDown() override { EXPECT_EQ(liveGenerators, 0); }

    // Creates a generator of the given kind and returns the calls made for it.
    Calls CallsFor(const std::string& procText, GeneratorType type) {
        // Clearing first means the returned list holds only the calls made for this one creation.
        factory->calls.clear();
        process.SetProc(procText);
        // The unique_ptr deletes the generator on return, which keeps the live count at zero for
        // TearDown.
        std::unique_ptr<ITrueOrtho> g(
            type == GENERATOR_TORTHO ? static_cast<ITrueOrtho*>(process.CreateTorthoGenerator())
                                     : process.CreateOcclusionRecovery());
        EXPECT_TRUE(g);
        return factory->calls;
    }

    std::shared_ptr<RecordingFactory> factory;
    ScopedTrueOrthoFactoryImpl scope;
    Process process;
};

void ExpectThrownAt(const kestrel::Exception& e, const std::string& function) {
    EXPECT_NE(e.GetFunction().find("TOPPFBase::" + function + "("), std::string::npos);
    EXPECT_EQ(e.GetSourceFile(), "toppfbase.cpp");
}

}  // namespace

// A copy or assignment keeps PROC and the four values and copies the flag's value. However, each
// object has its own flag address, so clearing a copy's flag leaves the original's flag true. The
// assignment from *&c checks self-assignment.
TEST(ProcessMembers, CopiesKeepTheMembersButHaveTheirOwnCancelFlag) {
    Process a;
    a.SetProc("CPU:2");
    a.SetValues(5, 6, 7, 8);
    bool* flag = a.GetCancelFlag();
    *flag = true;  // as whoever was handed the address would
    Process b(a);
    Process c;
    c = a;
    c = *&c;
    for (Process* p : {&b, &c}) {
        EXPECT_EQ(p->Proc(), "CPU:2");
        EXPECT_EQ(p->Values(), (std::vector<int>{5, 6, 7, 8}));
        EXPECT_NE(p->GetCancelFlag(), flag);
        EXPECT_TRUE(*p->GetCancelFlag());
        p->SetCancelFlag(false);
    }
    EXPECT_TRUE(*flag);
    EXPECT_EQ(a.GetCancelFlag(), flag);
}

// AUTO passes the thread count to CreateGenerator, and CPU passes it to CreateCPUGenerator. GPU
// with a device list uses the list overload. GPU otherwise uses the three-integer overload, which
// puts count before streams.
TEST_F(ProcessBase, EachStrategyCallsItsFactoryWithItsArgumentsOthersTheAutomaticOne) {
    for (GeneratorType t : {GENERATOR_TORTHO, GENERATOR_OCCLUSION_RECOVERY}) {
        const std::string k = std::to_string(t);
        EXPECT_EQ(CallsFor("", t), Calls{"CreateGenerator(" + k + ", 0)"});
        EXPECT_EQ(CallsFor("AUTO:6", t), Calls{"CreateGenerator(" + k + ", 6)"});
        EXPECT_EQ(CallsFor("CPU:4", t), Calls{"CreateCPUGenerator(" + k + ", 4)"});
        // List overload: (type, list, first, second).
        EXPECT_EQ(CallsFor("GPU:3,1;threads=2;streams=5", t),
                  Calls{"CreateCudaGenerator(" + k + ", [3,1], 2, 5)"});
        // Three-integer overload: (type, first, third, second).
        EXPECT_EQ(CallsFor("GPU:count=7;threads=6;streams=3", t),
                  Calls{"CreateCudaGenerator(" + k + ", 6, 7, 3)"});
    }
    // Any other strategy value: the automatic choice, without the thread count.
    ScopedProcessParametersReader reader([](const std::string&, ProcessStrategy& s, int& first,
                                            int& second, int& third, std::vector<int>& list) {
        // Strategy 5 is none of the three known strategies. The numbers 7, 8 and 9 are there to
        // show they are not passed on.
        s = static_cast<ProcessStrategy>(5);
        first = 7, second = 8, third = 9, list = {1};
    });
    EXPECT_EQ(CallsFor("X", GENERATOR_TORTHO), Calls{"CreateGenerator(0, 0)"});
    EXPECT_EQ(CallsFor("Y", GENERATOR_OCCLUSION_RECOVERY), Calls{"CreateGenerator(1, 0)"});
}

// When the CUDA call answers null, the base retries on the central processor with the same thread
// count. For example, "GPU:0;threads=3" gives Cuda(0, [0], 3, 0) and then CPU(0, 3).
TEST_F(ProcessBase, NullFromGraphicsProcessorFallsBackToCentralProcessor) {
    factory->nulls = {"CreateCudaGenerator"};
    EXPECT_EQ(CallsFor("GPU:0;threads=3", GENERATOR_TORTHO),
              (Calls{"CreateCudaGenerator(0, [0], 3, 0)", "CreateCPUGenerator(0, 3)"}));
    // With neither devices nor count, the three-integer overload is used with count 0.
    EXPECT_EQ(CallsFor("GPU:streams=2;threads=4", GENERATOR_OCCLUSION_RECOVERY),
              (Calls{"CreateCudaGenerator(1, 4, 0, 2)", "CreateCPUGenerator(1, 4)"}));
}

TEST(ProcessBaseBuiltIn, WithoutGraphicsProcessorEveryTextGivesCentralProcessorGenerator) {
    // Installing and removing another factory brings the built-in one back.
    const auto other = std::make_shared<RecordingFactory>();
    // SetImplementation returns the implementation it replaces. Passing nullptr puts the built-in
    // one back, and the loop below runs on it.
    EXPECT_EQ(TrueOrthoFactory::SetImplementation(other),
              TrueOrthoFactory::GetDefaultImplementation());
    EXPECT_EQ(TrueOrthoFactory::SetImplementation(nullptr), other);

    Process process;
    for (const char* text : {"", "AUTO:2", "CPU:2", "GPU:0,1;threads=2", "GPU:threads=2"}) {
        SCOPED_TRACE(text);
        process.SetProc(text);
        std::unique_ptr<TorthoGenerator> g(process.CreateTorthoGenerator());
        ASSERT_TRUE(g);
        EXPECT_EQ(g->GetProcessor(), ProcessorKind::Central);
        // Only the empty text has no thread count, so text[0] picks 0 for it and 2 for every other
        // text.
        EXPECT_EQ(g->GetThreadCount(), text[0] ? 2u : 0u);
    }
}

// No generator obtained names the PROC text; an unreadable one is refused before any factory
// call.
TEST_F(ProcessBase, NoGeneratorObtainedNamesTheProcText) {
    // "GPU:x" fails in the reader, so the base throws before making any factory call.
    process.SetProc("GPU:x");
    EXPECT_THROW(delete process.CreateTorthoGenerator(), DataException);
    EXPECT_TRUE(factory->calls.empty());
    factory->nulls = {"CreateCudaGenerator", "CreateCPUGenerator", "CreateGenerator"};
    // The expected call counts are 2 for "GPU:1" (CUDA, then the central-processor fallback) and 1
    // for each of the others.
    const std::pair<const char*, std::size_t> cases[] = {{"GPU:1", 2}, {"CPU", 1}, {"", 1}};
    for (const auto& c : cases) {
        factory->calls.clear();
        process.SetProc(c.first);
        if (const auto e = testsupport::Thrown<DataException>(
                [&] { delete process.CreateTorthoGenerator(); }, c.first)) {
            // When every call answers null, the message quotes the PROC text, and the exception is
            // raised in CreateTrueortho.
            EXPECT_EQ(e->what(), std::string("Failed to instantiate an trueortho generator with "
                                             "PROC option set to \"") +
                                     c.first + "\"");
            ExpectThrownAt(*e, "CreateTrueortho");
        }
        EXPECT_EQ(factory->calls.size(), c.second) << c.first;
    }
}

// With swapped set, the factory builds the other kind. The base must delete that generator before
// throwing, which the live count of zero confirms for both creation methods.
TEST_F(ProcessBase, GeneratorOfWrongKindIsReleasedAndRefused) {
    process.SetProc("CPU:1");
    factory->swapped = true;
    for (bool tortho : {true, false}) {
        if (const auto e = testsupport::Thrown<DataException>([&] {
                if (tortho)
                    delete process.CreateTorthoGenerator();
                else
                    delete process.CreateOcclusionRecovery();
            })) {
            EXPECT_STREQ(e->what(), "The trueortho generator is not of the expected type");
            ExpectThrownAt(*e, tortho ? "CreateTorthoGenerator" : "CreateOcclusionRecovery");
        }
        EXPECT_EQ(liveGenerators, 0);
    }
}
