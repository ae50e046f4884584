#include "TestPrograms.h"
#include "core/updater/BundleSignature.h"
#include "support/BundleTestFiles.h"
#include "support/TestEnvironment.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utime.h>

using OrderedJson = nlohmann::ordered_json;

using namespace BundleTestFiles;

namespace {

const QString kBundleName = QStringLiteral("Vorlanta Creator.app");
const QString kInfo =
    QStringLiteral(R"({"name": "Vorlanta Creator", "version": "0.9", "build": 7})");

QString testData(const char *name)
{
    return QString::fromUtf8(TestPrograms::kTestDataDir) + QStringLiteral("/update-signing/") +
           QString::fromLatin1(name);
}

// Every entry below root with its kind, mode and content (or link target), sorted.
QStringList snapshot(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        struct stat st {};
        ::lstat(native(entry).constData(), &st);
        QString line =
            QDir(root).relativeFilePath(entry) + QStringLiteral(" %1 ").arg(st.st_mode, 0, 8);
        if (S_ISLNK(st.st_mode)) {
            line += QFileInfo(entry).symLinkTarget();
        } else if (S_ISREG(st.st_mode)) {
            line += QString::fromLatin1(sha256Hex(TestSupport::readFile(entry)));
        }
        entries << line;
    }
    entries.sort();
    return entries;
}

QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runProgram(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(-1)) {
        return {-1, {}, process.errorString().toUtf8()};
    }
    process.waitForFinished(-1);
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {code, process.readAllStandardOutput(), process.readAllStandardError()};
}

enum class Setup {
    none,
    noExecutable,
    executableNotExecutable,
    fifo,
    infoNotObject,
    infoBroken,
    infoLink,
    archiveExists,
    outIsFile,
    keyNotAKey,
    keyIsPublic,
};

} // namespace

class TestReleaseTool : public QObject {
    Q_OBJECT
private:
    QString m_dir;
    QString m_bundle;
    QString m_out;
    QString m_tmp;

    QString bundlePath(const QString &relative) const
    {
        return m_bundle + QLatin1Char('/') + relative;
    }

    void makeBundle(bool withInfo)
    {
        writeFile(bundlePath(QStringLiteral("bin/vorlanta-creator")), "#!/bin/sh\necho creator\n",
                  0755);
        writeFile(bundlePath(QStringLiteral("lib/libcore.so.1")), QByteArray(100000, 'c'));
        makeLink("libcore.so.1", bundlePath(QStringLiteral("lib/libcore.so")));
        writeFile(bundlePath(QStringLiteral("share/read me.txt")), "hello\n", 0640);
        if (withInfo) {
            writeFile(bundlePath(QStringLiteral("Info.json")), kInfo.toUtf8());
        }
    }

    // The tool with a private temporary folder, so that leftovers of staging show.
    Run release(const QStringList &arguments, const QString &path = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), m_tmp);
        if (!path.isNull()) {
            environment.insert(QStringLiteral("PATH"), path);
        }
        return runProgram(QString::fromUtf8(TestPrograms::kRelease), arguments, environment);
    }

    QStringList standardArguments(const QString &version = QStringLiteral("1.2.3")) const
    {
        return {QStringLiteral("--bundle"),
                m_bundle,
                QStringLiteral("--version"),
                version,
                QStringLiteral("--key"),
                testData("test-key.pem"),
                QStringLiteral("--out"),
                m_out,
                QStringLiteral("--base-url"),
                QStringLiteral("https://download.vorlanta.example/linux/")};
    }

private Q_SLOTS:
    void init()
    {
        m_dir = TestSupport::root() + QStringLiteral("/release");
        QDir(m_dir).removeRecursively();
        m_bundle = m_dir + QStringLiteral("/build/bundle");
        m_out = m_dir + QStringLiteral("/out");
        m_tmp = m_dir + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(m_tmp));
    }

    void help()
    {
        const Run run = release({QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith("usage: vorlanta-release"));
        for (const char *option : {"--bundle", "--version", "--key", "--out", "--base-url",
                                   "--filename", "--last-modified"}) {
            QVERIFY2(run.out.contains(option), option);
        }
    }

    void packsASignedRelease_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("extraArguments");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<bool>("withInfo");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("downloadUrl");
        QTest::addColumn<QString>("lastModified"); // empty: the time of the run

        QTest::newRow("defaults") << QStringLiteral("1.2.3") << QStringList()
                                  << QStringLiteral("https://download.vorlanta.example/linux/")
                                  << true << QStringLiteral("Vorlanta-Creator-1.2.3.tar.gz")
                                  << QStringLiteral("https://download.vorlanta.example/linux/"
                                                    "Vorlanta-Creator-1.2.3.tar.gz")
                                  << QString();
        QTest::newRow("own name, no Info.json, zoned time")
            << QStringLiteral("2.0.0-beta.1+b7")
            << QStringList{QStringLiteral("--filename"),
                           QStringLiteral("Vorlanta Creator 2.tar.gz"),
                           QStringLiteral("--last-modified"),
                           QStringLiteral("2025-03-04T05:06:07.890+02:00")}
            << QStringLiteral("http://127.0.0.1:8765/download") << false
            << QStringLiteral("Vorlanta Creator 2.tar.gz")
            << QStringLiteral("http://127.0.0.1:8765/download/Vorlanta%20Creator%202.tar.gz")
            << QStringLiteral("2025-03-04T03:06:07Z");
    }

    void packsASignedRelease()
    {
        QFETCH(QString, version);
        QFETCH(QStringList, extraArguments);
        QFETCH(QString, baseUrl);
        QFETCH(bool, withInfo);
        QFETCH(QString, fileName);
        QFETCH(QString, downloadUrl);
        QFETCH(QString, lastModified);
        makeBundle(withInfo);
        const QStringList before = snapshot(m_bundle);

        QStringList arguments = standardArguments(version);
        arguments.replace(arguments.indexOf(QStringLiteral("--base-url")) + 1, baseUrl);
        const QDateTime started = QDateTime::currentDateTimeUtc().addMSecs(-1000);
        const Run run = release(arguments + extraArguments);
        const QDateTime ended = QDateTime::currentDateTimeUtc();
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.err, QByteArray());

        // Only the archive and the manifest; staging and partial files are gone.
        QCOMPARE(entriesOf(m_out), (QStringList{fileName, QStringLiteral("version-linux")}));
        QCOMPARE(entriesOf(m_tmp), QStringList());
        QCOMPARE(snapshot(m_bundle), before);

        const QString archive = m_out + QLatin1Char('/') + fileName;
        const QByteArray archiveBytes = TestSupport::readFile(archive);
        const OrderedJson manifest = OrderedJson::parse(run.out.toStdString(), nullptr, false);
        QVERIFY2(manifest.is_object(), run.out.constData());
        std::vector<std::string> keys;
        for (const auto &[key, value] : manifest.items()) {
            keys.push_back(key);
        }
        QCOMPARE(keys, (std::vector<std::string>{"version", "download_url", "sha256", "size",
                                                 "filename", "last_modified", "etag"}));
        QVERIFY(manifest["size"].is_number_integer());
        for (const char *key :
             {"version", "download_url", "sha256", "filename", "last_modified", "etag"}) {
            QVERIFY2(manifest[key].is_string(), key);
        }
        const QByteArray sha = sha256Hex(archiveBytes);
        const auto text = [&](const char *key) {
            return QString::fromStdString(manifest[key].get<std::string>());
        };
        QCOMPARE(text("version"), version);
        QCOMPARE(text("download_url"), downloadUrl);
        QCOMPARE(text("sha256"), QString::fromLatin1(sha));
        QCOMPARE(manifest["size"].get<qint64>(), qint64(archiveBytes.size()));
        QCOMPARE(text("filename"), fileName);
        QCOMPARE(text("etag"), QStringLiteral("\"%1\"").arg(QString::fromLatin1(sha.left(32))));
        const QString stamp = text("last_modified");
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)"))
                     .match(stamp)
                     .hasMatch(),
                 qPrintable(stamp));
        if (lastModified.isEmpty()) {
            const QDateTime stamped = QDateTime::fromString(stamp, Qt::ISODate);
            QVERIFY(stamped >= started && stamped <= ended);
        } else {
            QCOMPARE(stamp, lastModified);
        }
        QCOMPARE(TestSupport::readFile(m_out + QStringLiteral("/version-linux")), run.out);
        // Published side by side: a private archive would not be served.
        QCOMPARE(QFileInfo(archive).permissions(),
                 QFileInfo(m_out + QStringLiteral("/version-linux")).permissions());

        // One top-level folder, owned by root, holding the signature.
        const Run listing = runProgram(QStringLiteral("tar"), {QStringLiteral("--numeric-owner"),
                                                               QStringLiteral("-tvzf"), archive});
        QCOMPARE(listing.exitCode, 0);
        QStringList names;
        for (const QByteArray &line : listing.out.split('\n')) {
            if (line.isEmpty()) {
                continue;
            }
            QVERIFY2(line.contains(" 0/0 "), line.constData());
            const qsizetype at = line.indexOf(kBundleName.toUtf8());
            QVERIFY2(at > 0, line.constData());
            names << QString::fromUtf8(line.mid(at)).section(QStringLiteral(" -> "), 0, 0);
        }
        for (const QString &name : names) {
            QVERIFY2(name == kBundleName + QLatin1Char('/') ||
                         name.startsWith(kBundleName + QLatin1Char('/')),
                     qPrintable(name));
        }
        for (const char *inside : {"/signature/manifest.txt", "/signature/manifest.sig",
                                   "/bin/vorlanta-creator", "/Info.json"}) {
            QVERIFY2(names.contains(kBundleName + QString::fromLatin1(inside)), inside);
        }

        // Unpacked, it is exactly what was signed, with the new version.
        const QString unpacked = m_dir + QStringLiteral("/unpacked");
        QVERIFY(QDir().mkpath(unpacked));
        QCOMPARE(runProgram(QStringLiteral("tar"),
                            {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), unpacked})
                     .exitCode,
                 0);
        QCOMPARE(entriesOf(unpacked), QStringList{kBundleName});
        const QString bundle = unpacked + QLatin1Char('/') + kBundleName;
        QCOMPARE(BundleSignature::verify(bundle, testPublicKey()), QString());
        QVERIFY(QFileInfo(bundle + QStringLiteral("/lib/libcore.so")).isSymLink());
        QCOMPARE(QFileInfo(bundle + QStringLiteral("/bin/vorlanta-creator")).permissions() &
                     QFile::ExeOwner,
                 QFile::ExeOwner);
        const OrderedJson info = OrderedJson::parse(
            TestSupport::readFile(bundle + QStringLiteral("/Info.json")).toStdString(), nullptr,
            false);
        QVERIFY(info.is_object());
        if (withInfo) {
            QCOMPARE(info.dump(), (OrderedJson{{"name", "Vorlanta Creator"},
                                               {"version", version.toStdString()},
                                               {"build", 7}})
                                      .dump());
        } else {
            QCOMPARE(info.dump(), (OrderedJson{{"version", version.toStdString()}}).dump());
        }
    }

    // Sorted names, fixed owners and one time stamp: file times do not leak in.
    void equalInputPacksToEqualArchive()
    {
        makeBundle(true);
        const QStringList fixedTime{QStringLiteral("--last-modified"),
                                    QStringLiteral("2025-01-01T00:00:00Z")};
        const Run first = release(standardArguments() + fixedTime);
        QVERIFY2(first.exitCode == 0, first.err.constData());
        QProcessEnvironment utc = QProcessEnvironment::systemEnvironment();
        utc.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        const Run listing = runProgram(QStringLiteral("tar"),
                                       {QStringLiteral("--full-time"), QStringLiteral("-tvzf"),
                                        m_out + QStringLiteral("/Vorlanta-Creator-1.2.3.tar.gz")},
                                       utc);
        QCOMPARE(listing.exitCode, 0);
        const QList<QByteArray> lines = listing.out.trimmed().split('\n');
        QVERIFY(lines.size() > 5);
        for (const QByteArray &line : lines) {
            QVERIFY2(line.contains(" 2025-01-01 00:00:00 "), line.constData());
        }
        const utimbuf old{1000000000, 1000000000};
        QCOMPARE(::utime(native(bundlePath(QStringLiteral("share/read me.txt"))).constData(), &old),
                 0);
        QStringList again = standardArguments() + fixedTime;
        again.replace(again.indexOf(m_out), m_out + QStringLiteral("-again"));
        const Run second = release(again);
        QVERIFY2(second.exitCode == 0, second.err.constData());
        const OrderedJson a = OrderedJson::parse(first.out.toStdString());
        const OrderedJson b = OrderedJson::parse(second.out.toStdString());
        QCOMPARE(QString::fromStdString(a["sha256"].get<std::string>()),
                 QString::fromStdString(b["sha256"].get<std::string>()));
    }

    void refusesBadInput_data()
    {
        QTest::addColumn<QStringList>("removed"); // options dropped with their values
        QTest::addColumn<QStringList>("extra");   // arguments appended, "{dir}" expanded
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("message");

        const auto row = [](const char *name, const QStringList &removed, const QStringList &extra,
                            Setup setup, const char *message) {
            QTest::newRow(name) << removed << extra << int(setup) << QString::fromUtf8(message);
        };
        const auto s = [](const char *text) { return QString::fromUtf8(text); };
        row("no --bundle", {s("--bundle")}, {}, Setup::none, "missing --bundle");
        row("no --version", {s("--version")}, {}, Setup::none, "missing --version");
        row("no --key", {s("--key")}, {}, Setup::none, "missing --key");
        row("no --out", {s("--out")}, {}, Setup::none, "missing --out");
        row("no --base-url", {s("--base-url")}, {}, Setup::none, "missing --base-url");
        row("unknown option", {}, {s("--sign-with"), s("x")}, Setup::none, "sign-with");
        row("stray argument", {}, {s("extra")}, Setup::none, "unexpected argument: extra");
        row("bundle missing", {s("--bundle")}, {s("--bundle"), s("{dir}/nowhere")}, Setup::none,
            "--bundle is not a folder");
        row("no executable", {}, {}, Setup::noExecutable, "bin/vorlanta-creator");
        row("executable not executable", {}, {}, Setup::executableNotExecutable, "not executable");
        row("fifo in the bundle", {}, {}, Setup::fifo,
            "unsupported entry in the bundle: share/pipe");
        row("Info.json not an object", {}, {}, Setup::infoNotObject, "Info.json");
        row("Info.json broken", {}, {}, Setup::infoBroken, "Info.json");
        row("Info.json a link", {}, {}, Setup::infoLink, "Info.json");
        row("key missing", {s("--key")}, {s("--key"), s("{dir}/nokey.pem")}, Setup::none,
            "cannot read the key");
        row("key not a key", {}, {}, Setup::keyNotAKey, "the signing key is not");
        row("public key given", {}, {}, Setup::keyIsPublic, "the signing key is not");
        row("empty version", {s("--version")}, {s("--version"), QString()}, Setup::none,
            "--version is empty");
        row("version with a space", {s("--version")}, {s("--version"), s("1.0 beta")}, Setup::none,
            "--version may only");
        row("version with a slash", {s("--version")}, {s("--version"), s("1/2")}, Setup::none,
            "--version may only");
        row("version with a letter outside ASCII", {s("--version")},
            {s("--version"), s("1.0\xc3\xa9")}, Setup::none, "--version may only");
        row("file name with a slash", {}, {s("--filename"), s("a/b.tar.gz")}, Setup::none,
            "--filename");
        row("file name ..", {}, {s("--filename"), s("..")}, Setup::none, "--filename");
        row("file name .", {}, {s("--filename"), s(".")}, Setup::none, "--filename");
        row("empty file name", {}, {s("--filename"), QString()}, Setup::none, "--filename");
        row("ftp base URL", {s("--base-url")}, {s("--base-url"), s("ftp://files.example/")},
            Setup::none, "--base-url");
        row("base URL without scheme", {s("--base-url")},
            {s("--base-url"), s("download.vorlanta.example/linux/")}, Setup::none, "--base-url");
        row("base URL with a query", {s("--base-url")},
            {s("--base-url"), s("https://download.vorlanta.example/?a=1")}, Setup::none,
            "--base-url");
        row("time not ISO 8601", {}, {s("--last-modified"), s("yesterday")}, Setup::none,
            "--last-modified");
        row("date without time", {}, {s("--last-modified"), s("2025-01-01")}, Setup::none,
            "--last-modified");
        row("time without zone", {}, {s("--last-modified"), s("2025-01-01T00:00:00")}, Setup::none,
            "--last-modified");
        row("archive exists", {}, {}, Setup::archiveExists, "already exists");
        row("--out is a file", {}, {}, Setup::outIsFile, "--out is not a folder");
    }

    void refusesBadInput()
    {
        QFETCH(QStringList, removed);
        QFETCH(QStringList, extra);
        QFETCH(int, setup);
        QFETCH(QString, message);
        makeBundle(true);
        const QString archive = m_out + QStringLiteral("/Vorlanta-Creator-1.2.3.tar.gz");
        QStringList arguments = standardArguments();
        const QString badKey = m_dir + QStringLiteral("/bad-key.pem");
        switch (Setup(setup)) {
        case Setup::none:
            break;
        case Setup::noExecutable:
            QVERIFY(QFile::remove(bundlePath(QStringLiteral("bin/vorlanta-creator"))));
            break;
        case Setup::executableNotExecutable:
            QCOMPARE(::chmod(native(bundlePath(QStringLiteral("bin/vorlanta-creator"))).constData(),
                             0644),
                     0);
            break;
        case Setup::fifo:
            QCOMPARE(::mkfifo(native(bundlePath(QStringLiteral("share/pipe"))).constData(), 0644),
                     0);
            break;
        case Setup::infoNotObject:
            writeFile(bundlePath(QStringLiteral("Info.json")), "[1, 2]");
            break;
        case Setup::infoBroken:
            writeFile(bundlePath(QStringLiteral("Info.json")), "{\"version\": ");
            break;
        case Setup::infoLink: {
            const QString outside = m_dir + QStringLiteral("/Info.json");
            writeFile(outside, kInfo.toUtf8());
            QVERIFY(QFile::remove(bundlePath(QStringLiteral("Info.json"))));
            makeLink(native(outside), bundlePath(QStringLiteral("Info.json")));
            break;
        }
        case Setup::archiveExists:
            writeFile(archive, "an earlier release");
            break;
        case Setup::outIsFile:
            writeFile(m_out, "not a folder");
            break;
        case Setup::keyNotAKey:
            writeFile(badKey,
                      "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
            arguments.replace(arguments.indexOf(QStringLiteral("--key")) + 1, badKey);
            break;
        case Setup::keyIsPublic: {
            const Run derived =
                runProgram(QStringLiteral("openssl"),
                           {QStringLiteral("pkey"), QStringLiteral("-in"), testData("test-key.pem"),
                            QStringLiteral("-pubout"), QStringLiteral("-out"), badKey});
            QCOMPARE(derived.exitCode, 0);
            arguments.replace(arguments.indexOf(QStringLiteral("--key")) + 1, badKey);
            break;
        }
        }
        for (const QString &option : removed) {
            const qsizetype at = arguments.indexOf(option);
            QVERIFY(at >= 0);
            arguments.remove(at, 2);
        }
        for (QString argument : extra) {
            arguments << argument.replace(QStringLiteral("{dir}"), m_dir);
        }
        const QStringList before = snapshot(m_bundle);
        const QStringList outBefore = QFileInfo(m_out).isDir() ? entriesOf(m_out) : QStringList();

        const Run run = release(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(snapshot(m_bundle), before);
        QCOMPARE(entriesOf(m_tmp), QStringList());
        if (QFileInfo(m_out).isDir()) {
            QCOMPARE(entriesOf(m_out), outBefore);
        }
        if (Setup(setup) == Setup::archiveExists) {
            QCOMPARE(TestSupport::readFile(archive), QByteArray("an earlier release"));
        } else if (Setup(setup) == Setup::outIsFile) {
            QCOMPARE(TestSupport::readFile(m_out), QByteArray("not a folder"));
        }
    }

    // A failure after staging began still removes the staging copy and any partial archive.
    void failedPackingLeavesNothingBehind()
    {
        makeBundle(true);
        const QString noTools = m_dir + QStringLiteral("/no-tools");
        QVERIFY(QDir().mkpath(noTools));
        const Run run = release(standardArguments(), noTools);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("tar"), run.err.constData());
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(entriesOf(m_tmp), QStringList());
        QCOMPARE(entriesOf(m_out), QStringList());
    }
};

VORLANTA_TEST_MAIN(TestReleaseTool)
#include "tst_ReleaseTool.moc"
