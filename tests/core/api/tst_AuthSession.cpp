#include "core/api/AppState.h"
#include "core/shell/Logger.h"
#include "core/upload/QuickProjectService.h"
#include "support/DataRows.h"
#include "support/NetworkUploadTestHelpers.h"
#include "support/QueueFiles.h"
#include "support/SandboxProcess.h"
#include "support/TestEnvironment.h"

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>

#include <future>

using namespace std::chrono_literals;
using Status = AppState::AuthStatus;
using namespace TestSupport;
using namespace Qt::StringLiterals;

namespace {

const QString kAuthKey = QString::fromLatin1(AuthStore::kKey);
const QString kToken = u"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhcHAtc3RhdGUtdGVzdCJ9.c2lnbmF0dXJl"_s;
// Set in the environment of the child that runs without a session bus.
constexpr char kChildVariable[] = "VORLANTA_TST_AUTHSESSION_CHILD";
constexpr char kChildToken[] = "tok-unavailable-5c19e7a2";

// The reference date of saved expiry times.
const QDateTime kRef(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());

std::optional<QString> savedToken()
{
    const std::optional<AuthState> state = AuthStore::load();
    return state ? std::optional<QString>(state->accessToken) : std::nullopt;
}

// Items secret-tool finds for the key (QtKeychain stores it as "user", the service as "server").
int storedItemCount(const QString &key)
{
    QProcess tool;
    tool.start(u"secret-tool"_s, QStringList{u"search"_s, u"--all"_s, u"user"_s, key, u"server"_s,
                                             u"com.vorlanta.creator"_s});
    const bool ran = tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit;
    // "[path]" opens an item.
    return ran ? int(QByteArray("\n" + tool.readAllStandardOutput()).count("\n[")) : -1;
}

QStringList filesContaining(const QString &dir, const QByteArray &needle)
{
    QStringList hits;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (const QString path = it.next(); readFile(path).contains(needle)) {
            hits.append(path);
        }
    }
    return hits;
}

// "name status progress" per recent upload, newest first (status 1 failed, 2 completed).
QStringList uploadRows(const AppState &state)
{
    QStringList rows;
    for (const UploadStatus &row : state.uploadStatuses()) {
        rows << u"%1 %2 %3"_s.arg(row.fileName).arg(int(row.status)).arg(row.progress);
    }
    return rows;
}

// OS threads of this process with the given name.
int threadsNamed(const QByteArray &name)
{
    int count = 0;
    for (const QString &task : QDir(u"/proc/self/task"_s).entryList(QDir::Dirs)) {
        count += readFile(u"/proc/self/task/%1/comm"_s.arg(task)).trimmed() == name;
    }
    return count;
}

} // namespace

class TestAuthSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { AppState::setTiming({800ms, 100ms, 200ms, 800ms}); }
    void init()
    {
        if (!qEnvironmentVariableIsSet(kChildVariable)) {
            AuthStore::deleteAuthState();
        }
    }

    void json_data()
    {
        // expiry: a null one for none; kind: 0 refused, 1 read, 2 read and written back alike
        columns<QByteArray, QDateTime, int>("json", "expiry", "kind");
        const QByteArray t = R"({"accessToken":"s3cr3t")";
        addRow("no expiry", QByteArray(t + "}"), QDateTime(), 2);
        addRow("fraction", QByteArray(t + R"(,"expiresAt":1.25})"), kRef.addMSecs(1250), 2);
        addRow("null expiry, other keys",
               QByteArray(R"({"expiresAt":null,"accessToken":"s3cr3t","u":1})"), QDateTime(), 1);
        addRow("number token", QByteArray(R"({"accessToken":7})"), QDateTime(), 0);
        addRow("expiry out of range", QByteArray(t + R"(,"expiresAt":1e400})"), QDateTime(), 0);
    }
    void json()
    {
        const auto [json, expiry, kind] =
            fetch<QByteArray, QDateTime, int>("json", "expiry", "kind");
        QString error;
        const std::optional<AuthState> state = AuthState::fromJson(json, &error);
        // Errors are printed: they must not quote the token.
        QVERIFY2(!error.contains(u"s3cr3t"_s), qPrintable(error));
        if (kind == 0) {
            QVERIFY(!state && !error.isEmpty());
            return;
        }
        QVERIFY2(state, qPrintable(error));
        QCOMPARE(state->accessToken, u"s3cr3t"_s);
        QCOMPARE(state->expiresAt.value_or(QDateTime()), expiry);
        QCOMPARE(state->toJson() == json, kind == 2);
    }

    // Saved as one item holding the JSON document; an item that does not decode is reported
    // once without its token and deleted; the token is kept nowhere but in the keyring.
    void tokenNeverReachesStdoutOrFiles()
    {
        const QByteArray token = "tok-never-shown-8d41b0";
        auto availability = AuthStore::Availability::unavailable;
        QVERIFY(!AuthStore::load(&availability));
        // Nothing saved is not the same as an unreachable keyring.
        QCOMPARE(availability, AuthStore::Availability::available);
        // Seconds since the reference date whatever the time zone of the value.
        const AuthState state{QString::fromLatin1(token),
                              QDateTime(QDate(2001, 1, 1), QTime(2, 0), QTimeZone(7200))};
        StdoutCapture capture;
        AuthStore::save(AuthState{u"first"_s, std::nullopt});
        AuthStore::save(state);
        QCOMPARE(AuthStore::load(), std::optional(state));
        QCOMPARE(storedItemCount(kAuthKey), 1);
        QCOMPARE(KeychainHelper::shared().load(kAuthKey),
                 std::optional<QByteArray>(R"({"accessToken":")" + token + R"(","expiresAt":0})"));
        KeychainHelper::shared().save(kAuthKey,
                                      R"({"accessToken":")" + token + R"(","expiresAt":"soon"})");
        QVERIFY(!AuthStore::load());
        QCOMPARE(storedItemCount(kAuthKey), 0); // the first load deleted it
        QVERIFY(!AuthStore::load());
        AuthStore::deleteAuthState(); // deleting what is gone is silent
        const QByteArray printed = capture.finish();
        QVERIFY2(printed.startsWith("Failed to decode auth state: ") && printed.count('\n') == 1 &&
                     !printed.contains(token),
                 printed.constData());
        QCOMPARE(filesContaining(root(), token), QStringList());
    }

    // Calls from worker threads while the main thread is blocked, and from inside the running
    // event loop, all go through the one keychain thread.
    void worksFromAnyThread()
    {
        std::vector<std::future<QString>> workers;
        for (const QString &key : {kAuthKey, u"tst-concurrent"_s}) {
            workers.push_back(std::async(std::launch::async, [key] {
                for (const QByteArray data : {"value-1", "value-2"}) {
                    if (key == kAuthKey) {
                        AuthStore::save(AuthState{QString::fromLatin1(data), std::nullopt});
                    } else {
                        KeychainHelper::shared().save(key, data);
                    }
                    if (key == kAuthKey
                            ? savedToken() != QString::fromLatin1(data)
                            : KeychainHelper::shared().load(key) != std::optional(data)) {
                        return QString(key + u" lost " + QString::fromLatin1(data));
                    }
                }
                return KeychainHelper::shared().deleteItem(key) == 0 ? QString() : key;
            }));
        }
        // The main thread runs no events while it waits.
        for (auto &worker : workers) {
            QVERIFY2(worker.wait_for(60s) == std::future_status::ready,
                     "keychain calls on a worker thread hang");
            const QString failure = worker.get();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        const AuthState state{u"tok-event-loop"_s, kRef.addMSecs(5)};
        std::optional<AuthState> loaded;
        QTimer::singleShot(0, this, [&] {
            AuthStore::save(state);
            loaded = AuthStore::load();
        });
        QTRY_COMPARE_WITH_TIMEOUT(loaded, std::optional(state), 60000);
        QCOMPARE(threadsNamed("Keychain"), 1);
    }

    // Only a 401 deletes the saved token. Offline at start, or answered 429 or 5xx, the token is
    // kept and checked again until the service decides; another refusal keeps it, logged once.
    void savedTokenIsCheckedAtStart_data()
    {
        // answer: -1 nothing listens at first, 0 the sandbox, else what a peer answers instead
        columns<bool, QString, int, Status>("saved", "serviceToken", "answer", "status");
        addRow("nothing saved", false, kToken, 0, Status::requiresSetup);
        addRow("accepted", true, kToken, 0, Status::loggedIn);
        addRow("rejected", true, u"eyJ.other.token"_s, 0, Status::requiresSetup);
        addRow("offline, then accepted", true, kToken, -1, Status::loggedIn);
        addRow("offline, then rejected", true, u"eyJ.other.token"_s, -1, Status::requiresSetup);
        for (const int answer : {400, 403, 404, 429, 503}) {
            addRow(qPrintable(QString::number(answer)), true, kToken, answer,
                   Status::requiresSetup);
        }
    }
    void savedTokenIsCheckedAtStart()
    {
        const auto [saved, serviceToken, answer, status] =
            fetch<bool, QString, int, Status>("saved", "serviceToken", "answer", "status");
        if (saved) {
            AuthStore::save(AuthState{kToken, std::nullopt});
        }
        const quint16 port = closedPort();
        const QStringList arguments{u"--port"_s, QString::number(port), u"--token"_s, serviceToken};
        std::optional<SandboxProcess> sandbox;
        if (answer == 0) {
            sandbox.emplace(arguments);
        }
        LoopbackPeer peer(answer, "{}");
        const qsizetype logStart = Logger::joinedMemoryBuffer().size();
        QStringList dashboards;
        const QString base =
            answer > 0 ? peer.url().toString() : u"http://127.0.0.1:%1/"_s.arg(port);
        std::unique_ptr<AppState> state(await(AppState::create(base, nullptr, [&](AppState &s) {
            s.startDashboardSession = [&](const QString &t) { dashboards << t; };
        })));
        if (answer) {
            QCOMPARE(state->authStatus(), Status::requiresSetup);
            QCOMPARE(savedToken(), std::optional<QString>(kToken));
            // A while later the token is still kept, retried or given up on at once.
            const bool retried = answer < 0 || answer == 429 || answer >= 500;
            QSignalSpy finished(state.get(), &AppState::revalidationFinished);
            QTest::qWait(700);
            QCOMPARE(finished.size(), 0);
            QCOMPARE(savedToken(), std::optional<QString>(kToken));
            const QString log = Logger::joinedMemoryBuffer().mid(logStart);
            QVERIFY2(log.contains(u"WARN [AppState] Cannot validate") == retried &&
                         log.contains(u"Still cannot validate") == retried &&
                         log.count(u"ERROR [AppState]") == int(!retried) && !log.contains(kToken),
                     qPrintable(log));
            if (answer > 0) {
                // A retry still pending ends at its next wake-up, within the longest pause.
                state.reset();
                QTest::qWait(retried ? 900 : 0);
                return;
            }
            sandbox.emplace(arguments);
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        }
        QVERIFY2(sandbox->isRunning(), qPrintable(sandbox->startError()));
        const bool kept = status == Status::loggedIn;
        QCOMPARE(state->authStatus(), status);
        QCOMPARE(bool(state->apiClient()), kept);
        QCOMPARE(savedToken(), kept ? std::optional(kToken) : std::nullopt);
        QCOMPARE(dashboards, kept ? QStringList{kToken} : QStringList());
    }

    // A token from the delegate signs in; a rejected login later keeps that session; logging
    // out clears the web data (later, not inside logout) even when already signed out.
    // Any page can open a sign-in link. Signed in, a link the app did not ask for needs a valid
    // token and the user's yes; one answering the app's own browser sign-in is taken as it is.
    void signInLinkWhileSignedIn_data()
    {
        // asked: the app opened the browser sign-in first; answer: the user's, "-" not asked
        columns<bool, bool, QString, QString, QString>("signedIn", "asked", "link", "answer",
                                                       "status");
        row("signed out: taken", false, false, "valid", "-", "loggedIn");
        row("signed in: asked, declined", true, false, "valid", "no", "loggedIn");
        row("signed in: asked, accepted", true, false, "valid", "yes", "loggedIn");
        row("signed in, bad token: ignored", true, false, "bad", "-", "loggedIn");
        row("answer to the app's sign-in: taken", true, true, "bad", "-", "requiresSetup");
    }
    void signInLinkWhileSignedIn()
    {
        const auto [signedIn, asked, link, answer, status] =
            fetch<bool, bool, QString, QString, QString>("signedIn", "asked", "link", "answer",
                                                         "status");
        SandboxProcess sandbox({u"--token"_s, kToken});
        QVERIFY2(sandbox.isRunning(), qPrintable(sandbox.startError()));
        if (signedIn) {
            AuthStore::save(AuthState{kToken, std::nullopt});
        }
        std::unique_ptr<AppState> state(await(AppState::create(sandbox.baseUrl().toString())));
        QCOMPARE(state->authStatus() == Status::loggedIn, signedIn);
        QStringList prompts;
        state->confirmAccountSwitch = [&](const QString &account) -> QCoro::Task<bool> {
            prompts << account;
            co_return answer == u"yes"_s;
        };
        // The browser is a script that notes what it was asked to open.
        const QTemporaryDir bin;
        const QString opened = bin.filePath(u"opened"_s);
        QVERIFY(QueueFiles::writeFile(bin.filePath(u"xdg-open"_s),
                                      "#!/bin/sh\necho \"$1\" > \"" + opened.toUtf8() + "\"\n"));
        QFile(bin.filePath(u"xdg-open"_s))
            .setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8() + ':' + path);
        const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
        if (asked) {
            state->startExternalAutoLoginFlow();
            QTRY_VERIFY(QFile::exists(opened));
            QVERIFY(readFile(opened).contains("/login?back=desktop-app"));
        }
        const std::shared_ptr<VorlantaApiClient> before = state->apiClient();
        static_cast<AuthTokenReceiver *>(state.get())
            ->loginWithToken(link == u"valid"_s ? kToken : u"eyJ.bad.token"_s);
        QTest::qWait(1500); // the check and the question are over by now
        QCOMPARE(prompts, answer == u"-"_s ? QStringList() : QStringList{u"app-state-test"_s});
        QCOMPARE(QVariant::fromValue(state->authStatus()).toString(), status);
        // A switch signs in anew: the session's client is a new one.
        QCOMPARE(state->apiClient() != before, answer == u"yes"_s || !signedIn);
    }

    void loginAndLogout()
    {
        SandboxProcess sandbox({u"--token"_s, kToken});
        QVERIFY2(sandbox.isRunning(), qPrintable(sandbox.startError()));
        std::unique_ptr<AppState> state(await(AppState::create(sandbox.baseUrl().toString())));
        int cleared = 0;
        state->clearWebData = [&] { ++cleared; };
        QSignalSpy statuses(state.get(), &AppState::authStatusChanged);
        static_cast<AuthTokenReceiver *>(state.get())->loginWithToken(kToken);
        QTRY_COMPARE(state->authStatus(), Status::loggedIn);
        const std::shared_ptr<VorlantaApiClient> first = state->apiClient();
        QVERIFY(first);
        QCOMPARE(savedToken(), std::optional<QString>(kToken));

        // Each file a workflow sends gets a row moving to completed or failed, at most ten
        // progress steps a second; the file after the one that failed gets none.
        const QTemporaryDir dir;
        const QStringList paths{dir.filePath(u"small.bin"_s), dir.filePath(u"big.bin"_s),
                                dir.filePath(u"gone.bin"_s), dir.filePath(u"after.bin"_s)};
        QVERIFY(QueueFiles::writeFile(paths[0], randomBytes(100)) &&
                QueueFiles::writeFile(paths[1], randomBytes(12 * 1024 * 1024 + 1)) &&
                QueueFiles::writeFile(paths[3]));
        QList<double> shown; // the big file's row on every change
        connect(state.get(), &AppState::uploadStatusesChanged, this, [&] {
            if (state->uploadStatuses().first().fileName == u"big.bin") {
                shown << state->uploadStatuses().first().progress;
            }
        });
        QuickProjectService service(first);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(failureOf<QuickProjectServiceError>(
            service.createProject(u"T"_s, {}, 1, {}, false, false, false, paths)));
        QCOMPARE(uploadRows(*state),
                 (QStringList{u"gone.bin 1 0"_s, u"big.bin 2 1"_s, u"small.bin 2 1"_s}));
        QVERIFY(std::ranges::any_of(shown, [](double p) { return p > 0 && p < 1; }));
        QVERIFY2(shown.size() <= clock.elapsed() / 100 + 4,
                 qPrintable(QString::number(shown.size())));

        StdoutCapture out;
        await(state->login(u"eyJ.not.valid"_s));
        QVERIFY(!out.finish().contains("eyJ.not.valid"));
        QCOMPARE(state->authStatus(), Status::requiresSetup);
        QCOMPARE(state->apiClient(), first);
        QCOMPARE(savedToken(), std::optional<QString>(kToken));
        QVERIFY(!state->errorMessage());
        QCOMPARE(statuses.size(), 2);

        // A failed web login: the user reads the generic text, the log gets the details.
        state->webLogin = [](const QUrl &) -> QCoro::Task<std::optional<QString>> {
            throw APIError::invalidResponse(502, u"down"_s);
        };
        StdoutCapture failed;
        await(state->performAutoLogin());
        QVERIFY(
            failed.finish().contains("error: invalidResponse(statusCode: 502, body: \"down\")"));
        QCOMPARE(state->errorMessage(),
                 u"Authentication failed: "_s + APIError::invalidResponse(502, {}).description());

        state->logout();
        QCOMPARE(cleared, 0); // scheduled, not run inside logout
        QVERIFY(!savedToken());
        state->logout();
        QTRY_COMPARE(cleared, 2);
        QCOMPARE(state->authStatus(), Status::requiresSetup);
        // The rows stay after logging out; beyond 50 the oldest go.
        for (int i = 0; i < 48; ++i) {
            state->addUploadStatus(u"later.bin"_s);
        }
        const QStringList rows = uploadRows(*state);
        QVERIFY(rows.size() == 50 && rows.first() == u"later.bin 0 0" &&
                rows.last() == u"big.bin 2 1");
    }

    // Without a reachable Secret Service, start-up goes on signed out and waits for it in the
    // background; nothing is written anywhere else. Runs again in a child without a session bus.
    void keyringNotUpYetIsWaitedFor()
    {
        if (qEnvironmentVariableIsSet(kChildVariable)) {
            std::unique_ptr<AppState> state(
                await(AppState::create(u"http://127.0.0.1:%1/"_s.arg(closedPort()))));
            // Made at once, signed out; the wait goes on in the background.
            QCOMPARE(state->authStatus(), Status::requiresSetup);
            QSignalSpy decided(state.get(), &AppState::authStatusChanged);
            QTRY_COMPARE(decided.size(), 1);
            auto availability = AuthStore::Availability::available;
            QVERIFY(!AuthStore::load(&availability));
            QCOMPARE(availability, AuthStore::Availability::unavailable);
            AuthStore::save(AuthState{QString::fromLatin1(kChildToken), std::nullopt});
            AuthStore::deleteAuthState();
            QCOMPARE(KeychainHelper::shared().save(kAuthKey, kChildToken),
                     KeychainHelper::errSecNotAvailable);
            QVERIFY(!AuthStore::load());
            return;
        }
        QTemporaryDir childTemp;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVariable), u"1"_s);
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path=" + childTemp.path());
        // The child's isolated home and XDG directories are made under its TMPDIR.
        env.insert(u"TMPDIR"_s, childTemp.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {u"keyringNotUpYetIsWaitedFor"_s});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 QByteArray(out + err).constData());
        const qsizetype waiting = out.indexOf("Secret Service not available; waiting up to 0.8 s");
        const qsizetype gaveUp = out.indexOf("Secret Service still not available; continuing");
        const qsizetype decided =
            out.indexOf("No saved auth state found, setting to requiresSetup");
        QVERIFY2(waiting >= 0 && waiting < gaveUp && gaveUp < decided, out.constData());
        QVERIFY(!out.contains(kChildToken) && !err.contains(kChildToken));
        // Nothing fell back to a plain-text store in the child's home or XDG directories.
        const QStringList roots = QDir(childTemp.path()).entryList({u"vt-*"_s}, QDir::Dirs);
        QVERIFY(roots.size() == 1 && QDir(childTemp.filePath(roots.first())).exists(u"home"_s));
        QCOMPARE(filesContaining(childTemp.path(), kChildToken), QStringList());
    }
};

VORLANTA_TEST_MAIN(TestAuthSession)
#include "tst_AuthSession.moc"
