// The preset tables routes and the language-model configuration are filled from.
export interface SttPreset {
  id: string;
  label: string;
  engine: string;
  endpoint?: string;
  api_key?: string;
  model?: string;
  language_hint: string;
  group: 'builtin' | 'local' | 'cloud' | 'custom';
}

export const BUILTIN_LOCAL_PRESET = 'builtin-sherpa-local';

export const STT_PRESETS: readonly SttPreset[] = [
  {id: 'builtin-sherpa-local', label: '内置本地（离线）/ Built-in Local (offline)', engine: 'sherpa-local', language_hint: '*', group: 'builtin'},
  {id: 'lan-funasr-ws', label: 'FunASR (self-hosted, streaming)', engine: 'funasr', endpoint: 'ws://localhost:10095', language_hint: 'zh-CN', group: 'local'},
  {id: 'lan-whisper-http', label: 'Whisper large-v3-turbo (self-hosted, batch)', engine: 'openai-whisper', endpoint: 'http://localhost:8200/v1', api_key: '', model: 'whisper-large-v3-turbo', language_hint: '*', group: 'local'},
  {id: 'lan-sensevoice', label: 'SenseVoice-Small (self-hosted)', engine: 'custom-openai-compatible', endpoint: 'http://localhost:50000/v1', api_key: '', model: 'SenseVoiceSmall', language_hint: '*', group: 'local'},
  {id: 'lan-funspeech', label: 'FunSpeech Paraformer (self-hosted, batch)', engine: 'funspeech-http', endpoint: 'http://localhost:9000/stream/v1/asr', language_hint: 'zh-CN', group: 'local'},
  {id: 'cloud-deepgram', label: 'Deepgram', engine: 'deepgram', endpoint: 'wss://api.deepgram.com/v1/listen', api_key: '', language_hint: '*', group: 'cloud'},
  {id: 'cloud-openai-realtime', label: 'OpenAI Realtime', engine: 'openai-realtime', endpoint: 'wss://api.openai.com/v1/realtime', api_key: '', language_hint: '*', group: 'cloud'},
  {id: 'custom', label: '自定义 / Custom', engine: 'custom-openai-compatible', endpoint: '', api_key: '', model: '', language_hint: '*', group: 'custom'},
];

export interface LlmPreset {
  id: string;
  label: string;
  protocol: string;
  endpoint: string;
  api_key: string;
  model: string;
  group: 'cloud' | 'local' | 'custom';
}

export const LLM_PRESETS: readonly LlmPreset[] = [
  {id: 'cloud-openai', label: 'OpenAI', protocol: 'openai-compatible', endpoint: 'https://api.openai.com/v1', api_key: '', model: 'gpt-4o', group: 'cloud'},
  {id: 'cloud-openrouter', label: 'OpenRouter', protocol: 'openai-compatible', endpoint: 'https://openrouter.ai/api/v1', api_key: '', model: 'openai/gpt-4o', group: 'cloud'},
  {id: 'cloud-deepseek', label: 'DeepSeek', protocol: 'openai-compatible', endpoint: 'https://api.deepseek.com/v1', api_key: '', model: 'deepseek-chat', group: 'cloud'},
  {id: 'cloud-anthropic-claude', label: 'Anthropic Claude', protocol: 'anthropic', endpoint: 'https://api.anthropic.com', api_key: '', model: 'claude-sonnet-5-5', group: 'cloud'},
  {id: 'cloud-gemini', label: 'Google Gemini', protocol: 'openai-compatible', endpoint: 'https://generativelanguage.googleapis.com/v1beta/openai/', api_key: '', model: 'gemini-2.0-flash', group: 'cloud'},
  {id: 'cloud-groq', label: 'Groq', protocol: 'openai-compatible', endpoint: 'https://api.groq.com/openai/v1', api_key: '', model: 'llama-3.3-70b-versatile', group: 'cloud'},
  {id: 'cloud-mistral', label: 'Mistral', protocol: 'openai-compatible', endpoint: 'https://api.mistral.ai/v1', api_key: '', model: 'mistral-large-latest', group: 'cloud'},
  {id: 'cloud-xai', label: 'xAI Grok', protocol: 'openai-compatible', endpoint: 'https://api.x.ai/v1', api_key: '', model: 'grok-2-latest', group: 'cloud'},
  {id: 'lan-vllm-qwen35', label: 'vLLM (self-hosted)', protocol: 'openai-compatible', endpoint: 'http://localhost:8000/v1', api_key: 'EMPTY', model: 'Qwen3.5-4B', group: 'local'},
  {id: 'lan-ollama-gemma3', label: 'Ollama (self-hosted)', protocol: 'openai-compatible', endpoint: 'http://localhost:11434/v1', api_key: '', model: 'gemma3:12b', group: 'local'},
  {id: 'local-lmstudio', label: 'LM Studio (self-hosted)', protocol: 'openai-compatible', endpoint: 'http://localhost:1234/v1', api_key: '', model: '', group: 'local'},
  {id: 'custom', label: '自定义 / Custom', protocol: 'openai-compatible', endpoint: '', api_key: '', model: '', group: 'custom'},
];

export const sttPreset = (id: string) => STT_PRESETS.find((p) => p.id === id);
export const llmPreset = (id: string) => LLM_PRESETS.find((p) => p.id === id);
