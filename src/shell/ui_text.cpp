/*
 * Holds the texts the program shows outside the pages as a fixed table of 28 rows by 9 locale
 * columns, plus the process-wide current locale used to look them up. Every lookup treats an
 * out-of-range locale as column 0, so a bad index yields English instead of reading past the
 * table. load_ui_locale reads the locale from a small file in the roaming app folder at start, and
 * save_ui_locale writes it back. ui_locale_set ties these together: it checks a tag, swaps the
 * atomic, runs the caller's hooks, then saves. Placeholders such as {n} are filled by plain text
 * substitution after the lookup.
 */
#include "shell/ui_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace sorvane::shell {
namespace fs = std::filesystem;

namespace {

// A tag's position here is its UiLocale index. locale_tag, locale_index, the column order of
// kUiTexts and the entries of yes_no_labels all rely on this order, so a new locale has to go in
// at the same position in each of them.
constexpr std::array<std::string_view, kUiLocaleCount> kTags{"en", "zh-CN", "zh-TW", "fr", "es",
                                                             "de", "ja",    "ko",    "ru"};

// This is only the file name; locale_file_path places it under the roaming app directory.
constexpr std::string_view kLocaleFile = "ui-locale.txt";

using Row = std::array<std::string_view, kUiLocaleCount>;

// Columns in the order of kTags. Rows that carry placeholders must carry the same ones in every
// column (a test checks it).
constexpr std::array<Row, kUiTextCount> kUiTexts{{
    // 0: missing built-in file
    {"Sorvane's installation is incomplete and missing the built-in file {path}. Please "
     "reinstall Sorvane.",
     "Sorvane 安装不完整，缺少内置文件 {path}。请重新安装 Sorvane。",
     "Sorvane 安裝不完整，缺少內建檔案 {path}。請重新安裝 Sorvane。",
     "L'installation de Sorvane est incomplète : le fichier intégré {path} est manquant. "
     "Veuillez réinstaller Sorvane.",
     "La instalación de Sorvane está incompleta y falta el archivo integrado {path}. Vuelva a "
     "instalar Sorvane.",
     "Die Installation von Sorvane ist unvollständig, die integrierte Datei {path} fehlt. Bitte "
     "installieren Sie Sorvane neu.",
     "Sorvane のインストールが不完全で、組み込みファイル {path} がありません。Sorvane "
     "を再インストールしてください。",
     "Sorvane 설치가 불완전하여 내장 파일 {path}이(가) 없습니다. Sorvane을 다시 설치해 주세요.",
     "Установка Sorvane неполная: отсутствует встроенный файл {path}. Переустановите Sorvane."},
    // 1: tray menu
    {"Show main window", "显示主窗口", "顯示主視窗", "Afficher la fenêtre principale",
     "Mostrar la ventana principal", "Hauptfenster anzeigen", "メインウィンドウを表示",
     "메인 창 표시", "Показать главное окно"},
    // 2: tray menu
    {"Show capsule", "显示胶囊", "顯示膠囊", "Afficher la capsule", "Mostrar la cápsula",
     "Kapsel anzeigen", "カプセルを表示", "캡슐 표시", "Показать капсулу"},
    // 3: capsule unavailable
    {"The capsule isn't available in this desktop session, so the main window was opened.",
     "胶囊在当前桌面会话中不可用，因此已打开主窗口。",
     "膠囊在目前的桌面工作階段中無法使用，因此已開啟主視窗。",
     "La capsule n'est pas disponible dans cette session de bureau ; la fenêtre principale a "
     "donc été ouverte.",
     "La cápsula no está disponible en esta sesión de escritorio, por lo que se abrió la "
     "ventana principal.",
     "Die Kapsel ist in dieser Desktop-Sitzung nicht verfügbar, daher wurde das Hauptfenster "
     "geöffnet.",
     "このデスクトップセッションではカプセルを使用できないため、メインウィンドウを開きました。",
     "이 데스크톱 세션에서는 캡슐을 사용할 수 없어 메인 창을 열었습니다.",
     "Капсула недоступна в этом сеансе рабочего стола, поэтому открыто главное окно."},
    // 4: tray menu
    {"Quit", "退出", "結束", "Quitter", "Salir", "Beenden", "終了", "종료", "Выход"},
    // 5: tray status, not connected
    {"● Not connected", "● 未连接", "● 未連線", "● Non connecté", "● Sin conexión",
     "● Nicht verbunden", "● 未接続", "● 연결 안 됨", "● Нет подключения"},
    // 6: tray tooltip, not connected
    {"Sorvane — not connected", "Sorvane — 未连接", "Sorvane — 未連線", "Sorvane — non connecté",
     "Sorvane — sin conexión", "Sorvane — nicht verbunden", "Sorvane — 未接続",
     "Sorvane — 연결 안 됨", "Sorvane — нет подключения"},
    // 7: offline toggle, going offline
    {"Go offline (pause phone connections)", "下线（暂停手机连接）", "下線（暫停手機連線）",
     "Passer hors ligne (suspendre les connexions du téléphone)",
     "Desconectarse (pausar conexiones del teléfono)",
     "Offline gehen (Telefonverbindungen pausieren)", "オフラインにする（スマホ接続を一時停止）",
     "오프라인 전환 (휴대폰 연결 일시 중지)", "Уйти в офлайн (приостановить подключения телефона)"},
    // 8: offline toggle, going online
    {"Go online (resume phone connections)", "上线（恢复手机连接）", "上線（恢復手機連線）",
     "Repasser en ligne (reprendre les connexions du téléphone)",
     "Conectarse (reanudar conexiones del teléfono)",
     "Online gehen (Telefonverbindungen fortsetzen)", "オンラインに戻る（スマホ接続を再開）",
     "온라인 전환 (휴대폰 연결 재개)", "Вернуться в онлайн (возобновить подключения телефона)"},
    // 9: tray status, offline
    {"● Offline", "● 已下线", "● 已下線", "● Hors ligne", "● Desconectado", "● Offline",
     "● オフライン", "● 오프라인", "● Офлайн"},
    // 10: tray tooltip, offline
    {"Sorvane — offline (phone connections paused)", "Sorvane — 已下线（手机连接已暂停）",
     "Sorvane — 已下線（手機連線已暫停）",
     "Sorvane — hors ligne (connexions du téléphone suspendues)",
     "Sorvane — desconectado (conexiones del teléfono en pausa)",
     "Sorvane — offline (Telefonverbindungen pausiert)",
     "Sorvane — オフライン（スマホ接続は一時停止中）",
     "Sorvane — 오프라인 (휴대폰 연결 일시 중지됨)",
     "Sorvane — офлайн (подключения телефона приостановлены)"},
    // 11: tray status, recording
    {"● Recording", "● 录音中", "● 錄音中", "● Enregistrement", "● Grabando", "● Nimmt auf",
     "● 録音中", "● 녹음 중", "● Идёт запись"},
    // 12: tray tooltip, recording
    {"Sorvane — recording", "Sorvane — 正在录音", "Sorvane — 正在錄音",
     "Sorvane — enregistrement en cours", "Sorvane — grabando", "Sorvane — nimmt auf",
     "Sorvane — 録音中", "Sorvane — 녹음 중", "Sorvane — идёт запись"},
    // 13: tray status, connected
    {"● Connected · {n} phone(s)", "● 已连接 · {n} 台手机", "● 已連線 · {n} 台手機",
     "● Connecté · {n} téléphone(s)", "● Conectado · {n} teléfono(s)",
     "● Verbunden · {n} Telefon(e)", "● 接続済み · スマホ {n} 台", "● 연결됨 · 휴대폰 {n}대",
     "● Подключено · телефонов: {n}"},
    // 14: tray tooltip, connected
    {"Sorvane — connected ({n} phone(s) online)", "Sorvane — 已连接（{n} 部手机在线）",
     "Sorvane — 已連線（{n} 部手機在線上）", "Sorvane — connecté ({n} téléphone(s) en ligne)",
     "Sorvane — conectado ({n} teléfono(s) en línea)",
     "Sorvane — verbunden ({n} Telefon(e) online)",
     "Sorvane — 接続済み（スマホ {n} 台がオンライン）", "Sorvane — 연결됨 (휴대폰 {n}대 온라인)",
     "Sorvane — подключено (телефонов в сети: {n})"},
    // 15: quit caption
    {"Quit Sorvane", "退出 Sorvane", "結束 Sorvane", "Quitter Sorvane", "Salir de Sorvane",
     "Sorvane beenden", "Sorvane を終了", "Sorvane 종료", "Выйти из Sorvane"},
    // 16: quit question (explanation, blank line, question)
    {"After you quit, phones can no longer connect to this computer, and any transcription in "
     "progress will be interrupted.\n\nQuit Sorvane?",
     "退出后手机将无法连接到这台电脑，正在进行的转录会中断。\n\n确定要退出 Sorvane 吗？",
     "結束後手機將無法連線到這台電腦，正在進行的轉錄會中斷。\n\n確定要結束 Sorvane 嗎？",
     "Après la fermeture, les téléphones ne pourront plus se connecter à cet ordinateur et "
     "toute transcription en cours sera interrompue.\n\nQuitter Sorvane ?",
     "Después de salir, los teléfonos ya no podrán conectarse a este ordenador y se "
     "interrumpirá cualquier transcripción en curso.\n\n¿Salir de Sorvane?",
     "Nach dem Beenden können sich Telefone nicht mehr mit diesem Computer verbinden, und eine "
     "laufende Transkription wird abgebrochen.\n\nSorvane beenden?",
     "終了するとスマホはこのパソコンに接続できなくなり、進行中の文字起こしは中断されます。"
     "\n\nSorvane を終了しますか？",
     "종료하면 휴대폰이 이 컴퓨터에 연결할 수 없게 되며, 진행 중인 전사는 중단됩니다.\n\n"
     "Sorvane을 종료하시겠습니까?",
     "После выхода телефоны не смогут подключиться к этому компьютеру, а текущая транскрипция "
     "прервётся.\n\nВыйти из Sorvane?"},
    // 17: autostart write failed
    {"Failed to write the startup entry: {detail}", "写入开机启动项失败：{detail}",
     "寫入開機啟動項目失敗：{detail}", "Impossible d'écrire l'entrée de démarrage : {detail}",
     "No se pudo escribir la entrada de inicio: {detail}",
     "Der Autostart-Eintrag konnte nicht geschrieben werden: {detail}",
     "スタートアップ項目の書き込みに失敗しました: {detail}",
     "시작 프로그램 항목을 쓰지 못했습니다: {detail}",
     "Не удалось записать элемент автозапуска: {detail}"},
    // 18: autostart remove failed
    {"Failed to remove the startup entry: {detail}", "删除开机启动项失败：{detail}",
     "移除開機啟動項目失敗：{detail}", "Impossible de supprimer l'entrée de démarrage : {detail}",
     "No se pudo eliminar la entrada de inicio: {detail}",
     "Der Autostart-Eintrag konnte nicht entfernt werden: {detail}",
     "スタートアップ項目の削除に失敗しました: {detail}",
     "시작 프로그램 항목을 제거하지 못했습니다: {detail}",
     "Не удалось удалить элемент автозапуска: {detail}"},
    // 19: autostart state unreadable
    {"Failed to read the startup state: {detail}", "读取开机启动状态失败：{detail}",
     "讀取開機啟動狀態失敗：{detail}",
     "Impossible de lire l'état du démarrage automatique : {detail}",
     "No se pudo leer el estado de inicio: {detail}",
     "Der Autostart-Status konnte nicht gelesen werden: {detail}",
     "スタートアップの状態を読み取れませんでした: {detail}",
     "시작 프로그램 상태를 읽지 못했습니다: {detail}",
     "Не удалось прочитать состояние автозапуска: {detail}"},
    // 20: executable path unresolved
    {"Could not resolve the current executable path: {detail}",
     "无法解析当前可执行文件的路径：{detail}", "無法解析目前執行檔的路徑：{detail}",
     "Impossible de déterminer le chemin de l'exécutable actuel : {detail}",
     "No se pudo determinar la ruta del ejecutable actual: {detail}",
     "Der Pfad der aktuellen ausführbaren Datei konnte nicht ermittelt werden: {detail}",
     "現在の実行ファイルのパスを解決できませんでした: {detail}",
     "현재 실행 파일 경로를 확인할 수 없습니다: {detail}",
     "Не удалось определить путь к текущему исполняемому файлу: {detail}"},
    // 21: read-back mismatch
    {"Startup entry read-back mismatch: expected \"{want}\", found \"{got}\". A third-party "
     "startup manager may have rewritten it.",
     "开机启动项回读不一致：应为 \"{want}\"，实际为 \"{got}\"。可能是第三方启动管理工具改写了它。",
     "開機啟動項目回讀不一致：應為 \"{want}\"，實際為 "
     "\"{got}\"。可能是第三方啟動管理工具改寫了它。",
     "L'entrée de démarrage relue ne correspond pas : attendu \"{want}\", trouvé \"{got}\". Un "
     "gestionnaire de démarrage tiers l'a peut-être réécrite.",
     "La entrada de inicio leída no coincide: se esperaba \"{want}\" y se encontró \"{got}\". "
     "Es posible que un gestor de inicio de terceros la haya reescrito.",
     "Der zurückgelesene Autostart-Eintrag stimmt nicht überein: erwartet \"{want}\", gefunden "
     "\"{got}\". Möglicherweise hat ein Autostart-Manager eines Drittanbieters ihn "
     "umgeschrieben.",
     "スタートアップ項目の読み戻し結果が一致しません: 期待値 \"{want}\"、実際の値 \"{got}\"。"
     "サードパーティのスタートアップ管理ツールが書き換えた可能性があります。",
     "시작 프로그램 항목을 다시 읽은 값이 일치하지 않습니다: 예상 \"{want}\", 실제 \"{got}\". "
     "타사 시작 프로그램 관리자가 다시 썼을 수 있습니다.",
     "Прочитанный элемент автозапуска не совпадает: ожидалось \"{want}\", найдено \"{got}\". "
     "Возможно, его перезаписал сторонний менеджер автозагрузки."},
    // 22: read back empty
    {"The startup entry read back empty after writing — the registration did not take effect",
     "写入后回读的开机启动项为空 — 注册没有生效", "寫入後回讀的開機啟動項目為空 — 註冊沒有生效",
     "L'entrée de démarrage relue après l'écriture est vide — l'inscription n'a pas pris effet",
     "La entrada de inicio se leyó vacía después de escribirla — el registro no surtió efecto",
     "Der Autostart-Eintrag war nach dem Schreiben leer — die Registrierung wurde nicht wirksam",
     "書き込み後に読み戻したスタートアップ項目が空でした — 登録は反映されていません",
     "쓰기 후 다시 읽은 시작 프로그램 항목이 비어 있습니다 — 등록이 적용되지 않았습니다",
     "После записи элемент автозапуска прочитан пустым — регистрация не вступила в силу"},
    // 23: re-check failed
    {"Startup state re-check failed: {detail}", "重新检查开机启动状态失败：{detail}",
     "重新檢查開機啟動狀態失敗：{detail}",
     "La nouvelle vérification de l'état du démarrage automatique a échoué : {detail}",
     "Falló la nueva comprobación del estado de inicio: {detail}",
     "Die erneute Prüfung des Autostart-Status ist fehlgeschlagen: {detail}",
     "スタートアップ状態の再確認に失敗しました: {detail}",
     "시작 프로그램 상태를 다시 확인하지 못했습니다: {detail}",
     "Повторная проверка состояния автозапуска не удалась: {detail}"},
    // 24: written but reported disabled
    {"The startup entry was written, but the system reports it as disabled (it may be turned "
     "off in Task Manager's Startup tab)",
     "开机启动项已写入，但系统报告其已被禁用（可能在任务管理器的“启动”选项卡中被关闭）",
     "開機啟動項目已寫入，但系統回報其已停用（可能在工作管理員的「啟動」索引標籤中被關閉）",
     "L'entrée de démarrage a été écrite, mais le système la signale comme désactivée (elle est "
     "peut-être désactivée dans l'onglet Démarrage du Gestionnaire des tâches)",
     "La entrada de inicio se escribió, pero el sistema indica que está deshabilitada (puede "
     "estar desactivada en la pestaña Inicio del Administrador de tareas)",
     "Der Autostart-Eintrag wurde geschrieben, aber das System meldet ihn als deaktiviert (er "
     "ist möglicherweise im Task-Manager auf der Registerkarte „Autostart“ ausgeschaltet)",
     "スタートアップ項目は書き込まれましたが、システムでは無効と報告されています"
     "（タスク マネージャーの [スタートアップ] タブでオフになっている可能性があります）",
     "시작 프로그램 항목을 썼지만 시스템에서 사용 안 함으로 보고합니다 (작업 관리자의 시작 "
     "프로그램 탭에서 꺼져 있을 수 있습니다)",
     "Элемент автозапуска записан, но система сообщает, что он отключён (возможно, он выключен "
     "на вкладке «Автозагрузка» диспетчера задач)"},
    // 25: still enabled after removal
    {"The system still reports autostart as enabled after removal — the removal did not take "
     "effect",
     "删除后系统仍报告开机自启已启用 — 删除没有生效",
     "移除後系統仍回報開機自動啟動已啟用 — 移除沒有生效",
     "Après la suppression, le système signale toujours le démarrage automatique comme activé — "
     "la suppression n'a pas pris effet",
     "Después de eliminarlo, el sistema sigue indicando que el inicio automático está "
     "habilitado — la eliminación no surtió efecto",
     "Das System meldet den Autostart nach dem Entfernen weiterhin als aktiviert — das "
     "Entfernen wurde nicht wirksam",
     "削除後もシステムは自動起動を有効と報告しています — 削除は反映されていません",
     "제거한 후에도 시스템에서 자동 시작이 사용으로 보고됩니다 — 제거가 적용되지 않았습니다",
     "После удаления система по-прежнему сообщает, что автозапуск включён — удаление не "
     "вступило в силу"},
    // 26: startup key unopenable
    {"Failed to open the startup registry key: {detail}", "打开开机启动注册表项失败：{detail}",
     "開啟開機啟動登錄機碼失敗：{detail}",
     "Impossible d'ouvrir la clé de registre de démarrage : {detail}",
     "No se pudo abrir la clave del registro de inicio: {detail}",
     "Der Autostart-Registrierungsschlüssel konnte nicht geöffnet werden: {detail}",
     "スタートアップのレジストリ キーを開けませんでした: {detail}",
     "시작 프로그램 레지스트리 키를 열지 못했습니다: {detail}",
     "Не удалось открыть раздел реестра автозапуска: {detail}"},
    // 27: re-quoting failed
    {"Failed to rewrite the startup entry with a quoted path: {detail}",
     "使用带引号的路径重写开机启动项失败：{detail}",
     "使用帶引號的路徑重寫開機啟動項目失敗：{detail}",
     "Impossible de réécrire l'entrée de démarrage avec un chemin entre guillemets : {detail}",
     "No se pudo reescribir la entrada de inicio con una ruta entre comillas: {detail}",
     "Der Autostart-Eintrag konnte nicht mit einem Pfad in Anführungszeichen neu geschrieben "
     "werden: {detail}",
     "引用符付きのパスでスタートアップ項目を書き直せませんでした: {detail}",
     "따옴표로 묶은 경로로 시작 프로그램 항목을 다시 쓰지 못했습니다: {detail}",
     "Не удалось перезаписать элемент автозапуска с путём в кавычках: {detail}"},
}};

// English at start; a stored value of 9 or more reads as English.
std::atomic<UiLocale> g_current{0};

// The path is recomputed on every call, so load and save both follow whatever roaming_app_dir
// answers at that moment.
fs::path locale_file_path() {
  return forensic::roaming_app_dir() / kLocaleFile;
}

// Builds the supported-tag list for ui_locale_set's error text,
// "en/zh-CN/zh-TW/fr/es/de/ja/ko/ru": a '/' goes before every tag except the first.
std::string joined_tags() {
  std::string out;
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(kTags[i]);
  }
  return out;
}

// Turns an errno value into its system message. save_ui_locale captures errno into err before
// calling close, so close cannot overwrite it first.
std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

// Any out-of-range index, including kUnknownLocale, maps to "en", so save_ui_locale always writes
// a tag that locale_index can read back.
std::string_view locale_tag(UiLocale idx) {
  return idx < kTags.size() ? kTags[idx] : kTags[0];
}

// The comparison is case-sensitive and does no trimming: "EN" or " en" give kUnknownLocale.
// load_ui_locale trims the file contents before calling this.
UiLocale locale_index(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return static_cast<UiLocale>(i);
  }
  return kUnknownLocale;
}

// The acquire load pairs with the release store in load_ui_locale and with the acq_rel exchange in
// exchange_ui_locale.
UiLocale current_ui_locale() {
  UiLocale v = g_current.load(std::memory_order_acquire);
  return v < kUiLocaleCount ? v : 0;
}

// There is no range check here; any byte is stored as given and is only clamped when read.
// ui_locale_set passes only indices from locale_index that are not kUnknownLocale, and it compares
// the returned previous value to spot a change that changes nothing.
UiLocale exchange_ui_locale(UiLocale idx) {
  return g_current.exchange(idx, std::memory_order_acq_rel);
}

// An unknown id gives an empty view, and an out-of-range locale picks column 0. The view points
// into the static table, so it stays valid for the whole run.
std::string_view ui_text(UiLocale locale, std::uint8_t id) {
  if (id >= kUiTextCount) return {};
  return kUiTexts[id][locale < kUiLocaleCount ? locale : 0];
}

// Applies the pairs one at a time, replacing every {name} of the current pair and building a fresh
// string each time. Example: "{n} of {n}" with {"n","3"} gives "3 of 3". Later pairs run over the
// output of earlier ones, so a value that contains a later pair's key is replaced as well. A name
// that is absent changes nothing, and a key with no matching pair stays in the text as {name}.
std::string fill_placeholders(std::string_view text, const Placeholders& pairs) {
  std::string out(text);
  for (const auto& [name, value] : pairs) {
    std::string key;
    key.reserve(name.size() + 2);
    key.push_back('{');
    key.append(name);
    key.push_back('}');
    std::string next;
    next.reserve(out.size());
    // from marks the first byte of out not yet copied. After each match it jumps past the key, so
    // an inserted value is never searched within the same pair and cannot cause an endless loop.
    std::size_t from = 0;
    while (true) {
      auto at = out.find(key, from);
      if (at == std::string::npos) break;
      next.append(out, from, at - from);
      next.append(value);
      from = at + key.size();
    }
    // Copies the tail after the last match, or the whole text when nothing matched.
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// The locale is read once, so the whole text comes from a single column even if another thread
// changes the locale in the meantime.
std::string ui_text_current(std::uint8_t id, const Placeholders& pairs) {
  return fill_placeholders(ui_text(current_ui_locale(), id), pairs);
}

YesNoLabels yes_no_labels(UiLocale locale) {
  // In the column order of the locales; scripts without a letter of their own keep the Latin key
  // in brackets, as the desktop's own translations do.
  static constexpr YesNoLabels kLabels[] = {
      {"_Yes", "_No"},          {"是(_Y)", "否(_N)"},       {"是(_Y)", "否(_N)"},
      {"_Oui", "_Non"},         {"_Sí", "_No"},             {"_Ja", "_Nein"},
      {"はい(_Y)", "いいえ(_N)"}, {"예(_Y)", "아니요(_N)"},    {"_Да", "_Нет"},
  };
  // Clamps the same way as ui_text, so kUnknownLocale and any larger index give the English pair.
  // The nine entries follow the kTags order.
  return kLabels[locale < std::size(kLabels) ? locale : 0];
}

// Leaves the current locale as it is on any problem: a missing or unreadable file, invalid UTF-8,
// or a tag that is not an exact match after trimming. Example: a file holding "fr\n" trims to "fr"
// and sets index 3, while "french" changes nothing.
void load_ui_locale() {
  auto bytes = util::read_file(locale_file_path());
  if (bytes.is_err() || !util::is_valid_utf8(bytes.value())) return;
  UiLocale idx = locale_index(util::trim_unicode(bytes.value()));
  if (idx != kUnknownLocale) g_current.store(idx, std::memory_order_release);
}

// Creates the parent folder with private permissions first, then writes only the bare tag with no
// newline. Any failure comes back as its system message, which ui_locale_set reports.
util::Status<std::string> save_ui_locale(UiLocale idx) {
  fs::path path = locale_file_path();
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto ec = util::make_private_dirs(dir)) return util::Err(ec.message());
  }
  // Written in place: the file is a few bytes and a torn write only falls back to English.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Because of O_TRUNC, a shorter tag such as "en" written over "zh-CN" leaves no old bytes
  // behind. The 0600 mode applies only when the file is created.
  if (fd < 0) return util::Err(errno_text(errno));
  std::string_view tag = locale_tag(idx);
  std::size_t done = 0;
  // Loops because write may accept fewer bytes than asked; on EINTR the same remaining chunk is
  // tried again.
  while (done < tag.size()) {
    ssize_t n = ::write(fd, tag.data() + done, tag.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as EIO, so the loop cannot spin without progress. The error is kept
    // before close so that close cannot overwrite errno.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return util::Err(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported as an error too.
  if (::close(fd) != 0) return util::Err(errno_text(errno));
  return util::ok();
}

// Order matters here. The new locale is swapped in and the hooks run before the file is written,
// so the running program switches even when saving fails; the error text then says so. Choosing
// the locale that is already current returns success at once, with no hooks, log entry or write.
util::Status<std::string> ui_locale_set(std::string_view tag, const UiLocaleSetHooks& hooks) {
  UiLocale idx = locale_index(tag);
  // An unknown tag changes nothing; it is logged and answered with the full list of supported
  // tags.
  if (idx == kUnknownLocale) {
    std::string q = util::quoted(tag);
    forensic::forensic_tagged(
        "i18n", fmt::format("ui_locale_set REFUSED unknown tag {} — the pages' locale list and "
                            "the program's have drifted apart; the UI language stays as it was",
                            q));
    return util::Err(fmt::format("unknown locale tag {}; supported tags are {}", q, joined_tags()));
  }
  // exchange returns the previous value; if it equals the new one, nothing changed.
  if (exchange_ui_locale(idx) == idx) return util::ok();
  forensic::forensic_tagged(
      "i18n", fmt::format("ui locale -> {} (tray and menu texts change now; the tray status and "
                          "tooltip at the next pump tick)",
                          tag));
  // Each hook is optional, and an empty std::function is skipped.
  if (hooks.clear_tray_state_cache) hooks.clear_tray_state_cache();
  if (hooks.emit_locale_changed) hooks.emit_locale_changed(std::string(tag));
  // Saving comes last, and a failure here does not undo the exchange or the hooks.
  auto saved = save_ui_locale(idx);
  if (saved.is_err()) {
    forensic::forensic_tagged("i18n", fmt::format("ui locale persist FAILED: {}", saved.error()));
    return util::Err(fmt::format("locale applied for this session, but persisting it failed: {}",
                                 saved.error()));
  }
  return util::ok();
}

}  // namespace sorvane::shell
