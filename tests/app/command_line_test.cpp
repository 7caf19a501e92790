// The window program's command line: host overrides by option and environment, help,
// version and usage errors; and the real `qqalbum`, which must answer them without a
// display, before any window could open.

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>
#include <cstdlib>

#include "app/application.h"
#include "app/command_line.h"

using namespace qqalbum;

namespace {

// Hosts handed to the parser as built-in defaults; the "nothing" case expects them back unchanged,
// and the help must show the route one.
const ServiceHosts kBuiltIn{"route.example", "page.example"};

// Sets or unsets the two host variables for one case and restores them after.
class HostVariables {
 public:
  // A null value unsets a variable, while any other value, even an empty one, sets it. The
  // destructor unsets both, the same state init() leaves.
  HostVariables(const QString& route, const QString& page) {
    set(kRouteHostVariable, route);
    set(kPageHostVariable, page);
  }
  ~HostVariables() {
    ::unsetenv(kRouteHostVariable);
    ::unsetenv(kPageHostVariable);
  }
  // Not copyable, so exactly one object unsets the variables at scope exit.
  HostVariables(const HostVariables&) = delete;
  HostVariables& operator=(const HostVariables&) = delete;

 private:
  static void set(const char* name, const QString& value) {
    // isNull, not isEmpty: the "an empty variable counts as unset" case needs "" to reach the
    // environment as a set but empty variable.
    if (value.isNull()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.toLocal8Bit().constData(), 1);
    }
  }
};

}  // namespace

class CommandLineTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before every test function, so no variable left over from the shell or an earlier case
  // changes the parse.
  void init() {
    ::unsetenv(kRouteHostVariable);
    ::unsetenv(kPageHostVariable);
  }

  // Rows give the arguments after the program name, the two variables (null means unset), and the
  // hosts expected back.
  void hosts_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("route_variable");  // null: unset
    QTest::addColumn<QString>("page_variable");
    QTest::addColumn<QString>("route");  // the hosts the window gets
    QTest::addColumn<QString>("page");
    const QString unset;
    QTest::newRow("nothing") << QStringList{} << unset << unset << "route.example"
                             << "page.example";
    // A host may carry a port; "both variables" shows an IPv4 address and a bracketed IPv6 address
    // with ports are accepted too.
    QTest::newRow("route option") << QStringList{"--route-host", "127.0.0.1:8080"} << unset << unset
                                  << "127.0.0.1:8080"
                                  << "page.example";
    QTest::newRow("page option with =")
        << QStringList{"--page-host=pages.example"} << unset << unset << "route.example"
        << "pages.example";
    QTest::newRow("both variables") << QStringList{} << "10.0.0.1:81"
                                    << "[::1]:82"
                                    << "10.0.0.1:81"
                                    << "[::1]:82";
    // With both an option and a variable for the route host, the option's value is the one
    // returned.
    QTest::newRow("the option wins over the variable")
        << QStringList{"--route-host", "opt.example"} << "env.example" << unset << "opt.example"
        << "page.example";
    QTest::newRow("an empty variable counts as unset")
        << QStringList{} << "" << unset << "route.example"
        << "page.example";
    // Qt's own options such as -style and -reverse are skipped rather than reported as unknown,
    // and options after them still count.
    QTest::newRow("Qt's own options pass through")
        << QStringList{"-style", "fusion", "-reverse", "--page-host", "p.example"} << unset << unset
        << "route.example"
        << "p.example";
  }

  // argv[0] is prepended as "qqalbum". A successful parse must leave both output texts empty.
  void hosts() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, route_variable);
    QFETCH(QString, page_variable);
    QFETCH(QString, route);
    QFETCH(QString, page);
    const HostVariables variables(route_variable, page_variable);
    const WindowCommandLine parsed =
        parse_window_command_line(QStringList{"qqalbum"} + arguments, kBuiltIn);
    // If no hosts came back, the failure message shows the parser's error text.
    QVERIFY2(parsed.hosts.has_value(), qPrintable(parsed.standard_error));
    QCOMPARE(QString::fromStdString(parsed.hosts->route_server_host), route);
    QCOMPARE(QString::fromStdString(parsed.hosts->album_page_host), page);
    QVERIFY(parsed.standard_output.isEmpty() && parsed.standard_error.isEmpty());
  }

  // Each row names the text the error must contain: the option, the variable name, or the
  // offending argument.
  void usage_errors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("page_variable");
    QTest::addColumn<QString>("named");  // what the message must name
    const QString unset;
    QTest::newRow("blank in the host")
        << QStringList{"--route-host", "a b"} << unset << "--route-host";
    QTest::newRow("a path") << QStringList{"--page-host", "h.example/x"} << unset << "--page-host";
    QTest::newRow("port out of range")
        << QStringList{"--route-host", "h:65536"} << unset << "--route-host";
    QTest::newRow("a user part") << QStringList{"--route-host", "u@h"} << unset << "--route-host";
    QTest::newRow("an empty value") << QStringList{"--route-host="} << unset << "--route-host";
    // A value with a line break in the page variable is refused, and the message must name the
    // variable rather than an option.
    QTest::newRow("a bad variable") << QStringList{} << "h\r\nX: y" << kPageHostVariable;
    // Only the bare name is required, so the message may show it with or without dashes.
    QTest::newRow("a missing value") << QStringList{"--page-host"} << unset << "page-host";
    QTest::newRow("an unknown option") << QStringList{"--jobs", "4"} << unset << "jobs";
    QTest::newRow("a positional argument") << QStringList{"10001"} << unset << "10001";
  }

  // Every usage error gives no hosts, exit code 2, nothing on standard output, and an error line
  // that begins "qqalbum: " and points to --help.
  void usage_errors() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, page_variable);
    QFETCH(QString, named);
    // The route variable stays unset in every row here; only the page variable varies.
    const HostVariables variables(QString(), page_variable);
    const WindowCommandLine parsed =
        parse_window_command_line(QStringList{"qqalbum"} + arguments, kBuiltIn);
    QVERIFY(!parsed.hosts.has_value());
    QCOMPARE(parsed.exit_code, 2);
    QVERIFY(parsed.standard_output.isEmpty());
    QVERIFY2(parsed.standard_error.startsWith("qqalbum: ") &&
                 parsed.standard_error.contains(named) && parsed.standard_error.contains("--help"),
             qPrintable(parsed.standard_error));
  }

  // Help and version both stop the run with exit code 0 and no hosts. The help lists the options,
  // both variable names and the built-in route host, but not Qt's -platform.
  void help_and_version() {
    const WindowCommandLine help = parse_window_command_line({"qqalbum", "--help"}, kBuiltIn);
    QVERIFY(!help.hosts.has_value());
    QCOMPARE(help.exit_code, 0);
    for (const char* shown : {"--route-host", "--page-host", "--version", kRouteHostVariable,
                              kPageHostVariable, "route.example"}) {
      QVERIFY2(help.standard_output.contains(shown), shown);
    }
    QVERIFY(!help.standard_output.contains("-platform"));

    const WindowCommandLine version = parse_window_command_line({"qqalbum", "-v"}, kBuiltIn);
    QVERIFY(!version.hosts.has_value());
    QCOMPARE(version.exit_code, 0);
    QVERIFY(version.standard_output.startsWith("qqalbum "));
  }

  // The help speaks the window's language: the system's, Chinese when it names none;
  // Qt's own words ("Usage:") too, from its translations.
  void help_follows_the_language_data() {
    QTest::addColumn<QString>("lang");  // LANG; LC_ALL and LC_MESSAGES unset
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("not_shown");
    // With no LANG, and with "C", the help comes out in Chinese; "C" also shows Qt's "Usage:"
    // translated.
    QTest::newRow("none") << "" << QString::fromUtf8("显示本帮助") << "Displays this help";
    QTest::newRow("C") << "C" << QString::fromUtf8("用法") << "Usage:";
    QTest::newRow("zh_CN") << "zh_CN.UTF-8" << QString::fromUtf8("显示本帮助") << "Displays";
    QTest::newRow("en_US") << "en_US.UTF-8"
                           << "Displays this help" << QString::fromUtf8("显示");
  }

  // Runs the built program as a child, because the language comes from its environment. All four
  // locale variables are removed so that LANG alone decides.
  void help_follows_the_language() {
    QFETCH(QString, lang);
    QFETCH(QString, shown);
    QFETCH(QString, not_shown);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
      environment.remove(name);
    }
    if (!lang.isEmpty()) environment.insert("LANG", lang);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(QQALBUM_WINDOW_PROGRAM), {"--help"});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(help.contains(shown) && !help.contains(not_shown), qPrintable(help));
    QVERIFY(help.contains("--route-host"));

    // The window's language as the program decides it.
    QCOMPARE(window_language(QLocale::c()).language(), QLocale::Chinese);
    // A named locale is kept as it is; only the C locale turns into Chinese.
    QCOMPARE(window_language(QLocale(QLocale::German, QLocale::Germany)).language(),
             QLocale::German);
  }

  // The real program and the demo window (which scripts/run points at a service on any
  // port with --route-host), with no display to open a window on: each has to answer
  // from the command line alone (a window would abort for want of the display).
  void the_program_answers_without_a_display_data() {
    // Rows are made for both programs, and each row name is prefixed with the program's file name
    // so the names stay distinct.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    for (const QString& program :
         {QStringLiteral(QQALBUM_WINDOW_PROGRAM), QStringLiteral(QQALBUM_DEMO_PROGRAM)}) {
      const QByteArray name = QFileInfo(program).fileName().toLocal8Bit();
      QTest::newRow(name + " help") << program << QStringList{"--help"} << 0 << "--route-host"
                                    << "";
      QTest::newRow(name + " version") << program << QStringList{"--version"} << 0 << "qqalbum "
                                       << "";
      // A bad route host must end with code 2 and an error line starting "qqalbum: --route-host",
      // with standard output empty.
      QTest::newRow(name + " bad route host")
          << program << QStringList{"--route-host", "a b"} << 2 << ""
          << "qqalbum: --route-host";
    }
  }

  // Forces the xcb platform and removes both display variables, so trying to open a window could
  // not succeed. NormalExit rules out a crash.
  void the_program_answers_without_a_display() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exit_code);
    const QString standard_output = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString standard_error = QString::fromLocal8Bit(process.readAllStandardError());
    // An empty expectation means the stream must be empty; otherwise standard output must contain
    // the text and standard error must begin with it.
    QVERIFY2(out.isEmpty() ? standard_output.isEmpty() : standard_output.contains(out),
             qPrintable(standard_output));
    QVERIFY2(err.isEmpty() ? standard_error.isEmpty() : standard_error.startsWith(err),
             qPrintable(standard_error));
  }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
