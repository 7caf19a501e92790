#include "app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "app/application.h"

namespace qqalbum {

namespace {

constexpr const char* kProgram = "qqalbum";

// Options that QApplication takes for itself; they pass through unseen.
const char* const kQtOptionsWithValue[] = {"platform",        "platformpluginpath",
                                           "platformtheme",   "plugin",
                                           "qwindowgeometry", "qwindowtitle",
                                           "qwindowicon",     "display",
                                           "geometry",        "style",
                                           "stylesheet",      "session"};
const char* const kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

QString usage_error(const QString& what) {
  return QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
      .arg(QLatin1String(kProgram), what);
}

WindowCommandLine usage_failure(const QString& what) {
  WindowCommandLine result;
  result.exit_code = 2;
  result.standard_error = usage_error(what);
  return result;
}

std::optional<std::string> value_of(const QCommandLineParser& parser, const QString& name) {
  if (!parser.isSet(name)) {
    return std::nullopt;
  }
  return parser.value(name).toStdString();
}

}  // namespace

WindowCommandLine parse_window_command_line(const QStringList& arguments,
                                            const ServiceHosts& built_in, bool chinese) {
  // The help speaks the window's language; option names and usage errors stay as they
  // are, for scripts and for searching.
  const auto say = [chinese](const char* english, const char* zh) {
    return chinese ? QString::fromUtf8(zh) : QString::fromUtf8(english);
  };
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      say("Downloads the photo albums of a QQ account (the window).\n\n"
          "Environment: %1 and %2 set the hosts when the options are not given.",
          "下载一个QQ号的全部相册（窗口程序）。\n\n"
          "环境变量：没有给出选项时，由 %1 和 %2 指定服务器。")
          .arg(QLatin1String(kRouteHostVariable), QLatin1String(kPageHostVariable)));
  // Not addHelpOption(): its --help-all would promise Qt's options too.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                say("Displays this help.", "显示本帮助。"));
  parser.addOption(help);
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   say("Displays version information.", "显示版本信息。"));
  parser.addOption(version);
  const QCommandLineOption route_host(
      QStringLiteral("route-host"),
      say("Album route server, instead of the built-in %1.", "相册路由服务器，代替内置的 %1。")
          .arg(QString::fromStdString(built_in.route_server_host)),
      QStringLiteral("HOST[:PORT]"));
  const QCommandLineOption page_host(
      QStringLiteral("page-host"),
      say("Server of the album web pages, instead of the built-in %1.",
          "相册网页服务器，代替内置的 %1。")
          .arg(QString::fromStdString(built_in.album_page_host)),
      QStringLiteral("HOST[:PORT]"));
  parser.addOption(route_host);
  parser.addOption(page_host);
  for (const char* name : kQtOptionsWithValue) {
    QCommandLineOption qt_option(QLatin1String(name), QString(), QStringLiteral("value"));
    qt_option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qt_option);
  }
  for (const char* name : kQtFlags) {
    QCommandLineOption qt_flag{QString::fromLatin1(name)};
    qt_flag.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qt_flag);
  }

  if (!parser.parse(arguments)) {
    return usage_failure(parser.errorText());
  }
  if (parser.isSet(help)) {
    WindowCommandLine result;
    result.standard_output = parser.helpText();
    return result;
  }
  if (parser.isSet(version)) {
    WindowCommandLine result;
    result.standard_output =
        QStringLiteral("%1 %2\n").arg(QLatin1String(kProgram), QLatin1String(QQALBUM_VERSION));
    return result;
  }
  if (!parser.positionalArguments().isEmpty()) {
    return usage_failure(
        QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));
  }

  std::string error;
  const std::optional<ServiceHosts> hosts =
      resolve_service_hosts(built_in, value_of(parser, QStringLiteral("route-host")),
                            value_of(parser, QStringLiteral("page-host")), &error);
  if (!hosts) {
    return usage_failure(QString::fromStdString(error));
  }
  WindowCommandLine result;
  result.hosts = *hosts;
  return result;
}

int run_window_program(int argc, char** argv, const ServiceHosts& built_in) {
  WindowCommandLine command_line;
  {
    // A plain core application: no display is needed to read the command line.
    const QCoreApplication reader(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(kProgram));
    QCoreApplication::setApplicationVersion(QLatin1String(QQALBUM_VERSION));
    // Qt's own words of the help ("Usage:", "Options:") in the window's language too.
    const QLocale language = window_language();
    const std::unique_ptr<QTranslator> qt_words = install_qt_translations(language);
    command_line = parse_window_command_line(QCoreApplication::arguments(), built_in,
                                             language.language() == QLocale::Chinese);
  }
  if (!command_line.standard_output.isEmpty()) {
    std::fputs(command_line.standard_output.toLocal8Bit().constData(), stdout);
  }
  if (!command_line.standard_error.isEmpty()) {
    std::fputs(command_line.standard_error.toLocal8Bit().constData(), stderr);
  }
  if (!command_line.hosts) {
    return command_line.exit_code;
  }
  return run_album_downloader(argc, argv, *command_line.hosts);
}

}  // namespace qqalbum
