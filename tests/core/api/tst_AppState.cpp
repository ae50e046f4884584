#include "core/api/AppState.h"
#include "core/shell/Logger.h"
#include "support/Await.h"
#include "support/SandboxProcess.h"
#include "support/TestEnvironment.h"

#include <QCoro/QCoroTask>
#include <QtCore/QProcess>
#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>

using namespace std::chrono_literals;

namespace {

const QString kToken =
    QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhcHAtc3RhdGUtdGVzdCJ9.c2lnbmF0dXJl");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString baseFor(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

std::optional<QString> savedToken()
{
    const std::optional<AuthState> state = AuthStore::load();
    return state ? std::optional<QString>(state->accessToken) : std::nullopt;
}

} // namespace

class TestAppState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        AppState::Timing fast;
        fast.keyringWait = 800ms;
        fast.keyringRetry = 100ms;
        fast.firstRevalidation = 200ms;
        fast.maxRevalidation = 800ms;
        AppState::setTiming(fast);
        AuthStore::deleteAuthState();
    }

    void startWithoutSavedToken()
    {
        TestSupport::StdoutCapture out;
        std::unique_ptr<AppState> state(TestSupport::await(AppState::create(baseFor(freePort()))));
        const QByteArray printed = out.finish();
        QCOMPARE(state->authStatus(), AppState::AuthStatus::requiresSetup);
        QVERIFY(!state->apiClient());
        QVERIFY(
            printed.contains("[AppState] Initializing AppState with baseURL: http://127.0.0.1:"));
        QVERIFY(
            printed.contains("[AppState] No saved auth state found, setting to requiresSetup\n"));
    }

    void savedTokenIsCheckedAtStart_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("kept");
        QTest::newRow("accepted") << kToken << int(AppState::AuthStatus::loggedIn) << true;
        QTest::newRow("rejected") << QStringLiteral("eyJ.revoked.token")
                                  << int(AppState::AuthStatus::requiresSetup) << false;
    }
    void savedTokenIsCheckedAtStart()
    {
        QFETCH(QString, saved);
        QFETCH(int, status);
        QFETCH(bool, kept);
        TestSupport::SandboxProcess sandbox({QStringLiteral("--token"), kToken});
        QVERIFY2(sandbox.isRunning(), qPrintable(sandbox.startError()));
        AuthStore::save(AuthState{saved, std::nullopt});
        QStringList dashboards;
        std::unique_ptr<AppState> state(TestSupport::await(
            AppState::create(sandbox.baseUrl().toString(), nullptr, [&](AppState &s) {
                s.startDashboardSession = [&](const QString &t) { dashboards << t; };
            })));
        QCOMPARE(int(state->authStatus()), status);
        QCOMPARE(bool(state->apiClient()), kept);
        QCOMPARE(savedToken(), kept ? std::optional<QString>(saved) : std::nullopt);
        QCOMPARE(dashboards, kept ? QStringList{saved} : QStringList());
    }

    // Offline at start: the token is kept and checked again until the service decides.
    void unreachableServiceKeepsTheTokenAndRetries_data()
    {
        QTest::addColumn<QString>("serviceToken");
        QTest::addColumn<int>("finalStatus");
        QTest::newRow("then accepted") << kToken << int(AppState::AuthStatus::loggedIn);
        QTest::newRow("then rejected")
            << QStringLiteral("eyJ.other.token") << int(AppState::AuthStatus::requiresSetup);
    }
    void unreachableServiceKeepsTheTokenAndRetries()
    {
        QFETCH(QString, serviceToken);
        QFETCH(int, finalStatus);
        AuthStore::save(AuthState{kToken, std::nullopt});
        const quint16 port = freePort();
        const QString before = Logger::joinedMemoryBuffer();
        std::unique_ptr<AppState> state(TestSupport::await(AppState::create(baseFor(port))));
        QCOMPARE(state->authStatus(), AppState::AuthStatus::requiresSetup);
        QCOMPARE(savedToken(), std::optional<QString>(kToken));
        const QString log = Logger::joinedMemoryBuffer().mid(before.size());
        QVERIFY2(
            log.contains(QStringLiteral("WARN [AppState] Cannot validate the saved token now (")),
            qPrintable(log));
        QVERIFY(!log.contains(kToken));

        // Still offline for a while: the retries keep the token.
        QSignalSpy finished(state.get(), &AppState::revalidationFinished);
        QTest::qWait(700);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(savedToken(), std::optional<QString>(kToken));
        QVERIFY(Logger::joinedMemoryBuffer().contains(
            QStringLiteral("WARN [AppState] Still cannot validate")));

        TestSupport::SandboxProcess sandbox({QStringLiteral("--port"), QString::number(port),
                                             QStringLiteral("--token"), serviceToken});
        QVERIFY2(sandbox.isRunning(), qPrintable(sandbox.startError()));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(int(state->authStatus()), finalStatus);
        const bool loggedIn = finalStatus == int(AppState::AuthStatus::loggedIn);
        QCOMPARE(bool(state->apiClient()), loggedIn);
        QCOMPARE(savedToken(), loggedIn ? std::optional<QString>(kToken) : std::nullopt);
    }

    void rejectedLoginKeepsTheEarlierSession()
    {
        TestSupport::SandboxProcess sandbox({QStringLiteral("--token"), kToken});
        QVERIFY2(sandbox.isRunning(), qPrintable(sandbox.startError()));
        std::unique_ptr<AppState> state(
            TestSupport::await(AppState::create(sandbox.baseUrl().toString())));
        QSignalSpy statuses(state.get(), &AppState::authStatusChanged);

        TestSupport::await(state->login(kToken));
        QCOMPARE(state->authStatus(), AppState::AuthStatus::loggedIn);
        const std::shared_ptr<VorlantaApiClient> first = state->apiClient();
        QVERIFY(first);
        QCOMPARE(savedToken(), std::optional<QString>(kToken));

        TestSupport::StdoutCapture out;
        TestSupport::await(state->login(QStringLiteral("eyJ.not.valid")));
        const QByteArray printed = out.finish();
        QCOMPARE(state->authStatus(), AppState::AuthStatus::requiresSetup);
        QCOMPARE(state->apiClient(), first);
        QCOMPARE(savedToken(), std::optional<QString>(kToken));
        QVERIFY(!state->errorMessage());
        QVERIFY(printed.contains("[AppState] Token validation result: false\n"));
        QVERIFY(printed.contains(
            "[AppState] Token is invalid. Setting auth status to requiresSetup.\n"));
        QVERIFY(!printed.contains("eyJ.not.valid"));
        QCOMPARE(statuses.size(), 2);
    }

    void logoutWhileSignedOutStillClears()
    {
        std::unique_ptr<AppState> state(TestSupport::await(AppState::create(baseFor(freePort()))));
        int cleared = 0;
        state->clearWebData = [&] { ++cleared; };
        TestSupport::StdoutCapture out;
        state->logout();
        QCOMPARE(cleared, 0); // scheduled, not run inside logout
        QTRY_COMPARE(cleared, 1);
        const QByteArray printed = out.finish();
        QVERIFY(printed.contains(
            "[AppState] Logout initiated\n[AppState] Auth status set to requiresSetup\n"));
        QVERIFY(!printed.contains("Failed to delete"));
        QCOMPARE(state->authStatus(), AppState::AuthStatus::requiresSetup);
        QVERIFY(!savedToken());
    }

    void tokenHandedOverByTheDelegateSignsIn()
    {
        TestSupport::SandboxProcess sandbox({QStringLiteral("--token"), kToken});
        QVERIFY2(sandbox.isRunning(), qPrintable(sandbox.startError()));
        std::unique_ptr<AppState> state(
            TestSupport::await(AppState::create(sandbox.baseUrl().toString())));
        AuthTokenReceiver *receiver = state.get();
        receiver->loginWithToken(kToken);
        QTRY_COMPARE(state->authStatus(), AppState::AuthStatus::loggedIn);
        QCOMPARE(savedToken(), std::optional<QString>(kToken));
    }

    // A Secret Service that does not answer at start is waited for, then the start goes on
    // signed out without touching any item. Runs in a child process without a session bus.
    void keyringNotUpYetIsWaitedFor()
    {
        if (qEnvironmentVariableIsSet("VORLANTA_TEST_NO_KEYRING")) {
            std::unique_ptr<AppState> state(
                TestSupport::await(AppState::create(baseFor(freePort()))));
            QCOMPARE(state->authStatus(), AppState::AuthStatus::requiresSetup);
            return;
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VORLANTA_TEST_NO_KEYRING"), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + TestSupport::root() +
                               QStringLiteral("/no-bus"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("keyringNotUpYetIsWaitedFor")});
        QVERIFY(child.waitForFinished(30000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        QCOMPARE(child.exitCode(), 0);
        const qsizetype waiting = output.indexOf(QStringLiteral(
            "WARN [AppState] Secret Service not available; waiting up to 0.8 s for it"));
        const qsizetype gaveUp = output.indexOf(QStringLiteral(
            "WARN [AppState] Secret Service still not available; continuing signed out"));
        const qsizetype decided = output.indexOf(
            QStringLiteral("[AppState] No saved auth state found, setting to requiresSetup"));
        QVERIFY2(waiting >= 0 && waiting < gaveUp && gaveUp < decided, qPrintable(output));
    }
};

VORLANTA_TEST_MAIN(TestAppState)
#include "tst_AppState.moc"
