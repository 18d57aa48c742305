// The notices and setup cards above every page of the main window: the accessibility notice, the
// built-in model notice, and the speech and language-model setup cards that take the user to what
// is missing.
import type {JSX} from 'preact';
import {useEffect, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {localeStore} from '../i18n/catalogue';
import {isObject} from '../readers';
import {tr} from '../ui/i18n';
import {languageLabel} from './languages';
import {mbWhole, recommendedPack} from './models';
import {
  guideUrl, llmCardShows, LLM_CARD_DISMISSED_KEY, modelNoticeShows, speakingLanguage, sttCardShows,
  STT_CARD_DISMISSED_KEY,
} from './page_model';
import {useStore, type SettingsWiring} from './wiring';

export const ACCESSIBILITY_POLL_MS = 4000;

export function AccessibilityNotice({pollMs = ACCESSIBILITY_POLL_MS}: {pollMs?: number}): JSX.Element | null {
  const [show, setShow] = useState(false);
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    const stop = () => {
      stopped = true;
      if (timer !== undefined) clearInterval(timer);
      document.removeEventListener('visibilitychange', ask);
      window.removeEventListener('focus', ask);
    };
    async function ask() {
      if (stopped) return;
      const a = await bridge.quiet('accessibility_status');
      if (stopped || !isObject(a)) return;
      if (a.supported !== true) {
        setShow(false);
        stop();
        return;
      }
      setShow(a.trusted !== true);
    }
    void ask();
    timer = setInterval(() => void ask(), pollMs);
    document.addEventListener('visibilitychange', ask);
    window.addEventListener('focus', ask);
    return stop;
  }, []);
  if (!show) return null;
  return (
    <div class="notice warn-notice" role="status">
      <strong>{tr('perm_ax_title')}</strong>
      <p>{tr('perm_ax_body')}</p>
      <button type="button" class="btn" onClick={() => void bridge.quiet('open_accessibility_settings')}>{tr('perm_ax_open')}</button>
    </div>
  );
}

export function LocalModelNotice({w, suppressed}: {w: SettingsWiring; suppressed: boolean}): JSX.Element | null {
  const models = useStore((l) => w.models.subscribe(l), () => w.models.state);
  const synced = useStore((l) => w.synced.subscribe(l), () => w.synced.state);
  useEffect(() => w.models.startPoller(), []);
  if (!modelNoticeShows(models, synced, suppressed)) return null;
  return (
    <div class="notice model-notice" role="status">
      <strong>{tr('model_notice_title')}</strong>
      <p>{tr('model_notice_body')}</p>
      <button type="button" class="btn primary" onClick={() => bridge.navigateMain('settings')}>{tr('model_notice_open')}</button>
      <button type="button" class="btn" onClick={() => w.models.dismissNotice()}>{tr('model_notice_dismiss')}</button>
    </div>
  );
}

export function useSttCard(w: SettingsWiring): {shows: boolean; lang: string} {
  const models = useStore((l) => w.models.subscribe(l), () => w.models.state);
  const [dismissed, setDismissed] = useState(() => w.storage.get(STT_CARD_DISMISSED_KEY) === '1');
  useEffect(() => {
    const onStorage = () => setDismissed(w.storage.get(STT_CARD_DISMISSED_KEY) === '1');
    window.addEventListener('sorvane:setup-card-dismissed', onStorage);
    return () => window.removeEventListener('sorvane:setup-card-dismissed', onStorage);
  }, []);
  const lang = speakingLanguage(typeof navigator === 'undefined' ? undefined : navigator.language, models);
  return {shows: sttCardShows(models, dismissed, lang), lang};
}

export function SttSetupCard({w, lang}: {w: SettingsWiring; lang: string}): JSX.Element | null {
  const models = useStore((l) => w.models.subscribe(l), () => w.models.state);
  const [refusal, setRefusal] = useState<string | undefined>(undefined);
  const pack = recommendedPack(models.status, lang);
  if (!pack) return null;
  const starting = models.busy === 'download';
  const download = async () => {
    setRefusal(undefined);
    const ok = await w.models.download(pack.model_id, lang);
    if (!ok) {
      setRefusal(w.models.state.actionError ?? '');
      return;
    }
    bridge.jumpToSettingsSection('stt');
    w.models.jump(lang);
  };
  const dismiss = () => {
    w.storage.set(STT_CARD_DISMISSED_KEY, '1');
    window.dispatchEvent(new CustomEvent('sorvane:setup-card-dismissed'));
  };
  return (
    <div class="card setup-card stt-setup-card">
      <h4>{tr('stt_setup_title')}</h4>
      <p class="muted">{tr('stt_setup_limit_local')}</p>
      <p class="muted">{tr('stt_setup_limit_cloud')}</p>
      <div>{`${tr('stt_setup_lang')}: `}<strong>{languageLabel(lang)}</strong></div>
      <div>{`${tr('stt_setup_pack')}: `}<code>{pack.model_id}</code>{pack.bytes_total !== null ? ` · ${mbWhole(pack.bytes_total)}` : ''}</div>
      {refusal !== undefined && <p class="warn">{`${tr('model_action_failed')} ${refusal}`}</p>}
      <div class="setup-buttons">
        <button type="button" class="btn primary" disabled={starting} onClick={() => void download()}>
          {starting ? tr('model_starting') : tr('stt_setup_download')}
        </button>
        <button type="button" class="btn" onClick={dismiss}>{tr('stt_setup_dismiss')}</button>
      </div>
    </div>
  );
}

export function LlmSetupCard({w}: {w: SettingsWiring}): JSX.Element | null {
  const synced = useStore((l) => w.synced.subscribe(l), () => w.synced.state);
  const [dismissed, setDismissed] = useState(() => w.storage.get(LLM_CARD_DISMISSED_KEY) === '1');
  const [openFailed, setOpenFailed] = useState<string | undefined>(undefined);
  if (!llmCardShows(synced, dismissed)) return null;
  const guide = async () => {
    const url = guideUrl(localeStore.locale);
    const r = await bridge.reasoned('open_external_url', {url});
    setOpenFailed(r.ok ? undefined : url);
  };
  return (
    <div class="card setup-card llm-setup-card">
      <h4>{tr('llm_setup_title')}</h4>
      <p class="muted">{tr('llm_setup_body')}</p>
      <div class="setup-buttons">
        <button type="button" class="btn" onClick={() => bridge.jumpToSettingsSection('stt')}>{tr('llm_setup_go_stt')}</button>
        <button type="button" class="btn" onClick={() => bridge.jumpToSettingsSection('llm')}>{tr('llm_setup_go_llm')}</button>
        <button type="button" class="btn" onClick={() => void guide()}>{tr('llm_setup_guide')}</button>
        <button type="button" class="btn" onClick={() => {
          w.storage.set(LLM_CARD_DISMISSED_KEY, '1');
          setDismissed(true);
        }}>{tr('llm_setup_dismiss')}</button>
      </div>
      {openFailed !== undefined && <p class="warn">{`${tr('ext_open_failed')} `}<code>{openFailed}</code></p>}
    </div>
  );
}

/** Everything the frame shows above the pages, in order. */
export function SetupArea({w}: {w: SettingsWiring}): JSX.Element {
  const stt = useSttCard(w);
  return (
    <div class="setup-area">
      <AccessibilityNotice />
      <LocalModelNotice w={w} suppressed={stt.shows} />
      <div class="setup-cards">
        {stt.shows && <SttSetupCard w={w} lang={stt.lang} />}
        <LlmSetupCard w={w} />
      </div>
    </div>
  );
}
