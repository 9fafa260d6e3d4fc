import { useEffect, useRef, useState } from "react";
import { Camera, ExternalLink, Mic, MicOff, Search, Sparkles } from "../../components/icons";
import { Spinner } from "../../components/Spinner";
import { invokeCommand, userErrorText } from "../../lib/bridge";
import type { AskResponse } from "../../lib/types";
import { useVoiceQuestion } from "./useVoiceQuestion";
import { NO_MICROPHONE_TEXT } from "./voiceTexts";

const SUGGESTIONS = ["What did I save last week?", "Summarize my recent captures", "Find notes about the project", "What were the key takeaways?"];

export interface QuickAskProps {
  onClose: () => void;
  onCaptureThenAsk: () => void;
  onVoicePending?: () => void;
}

export default function QuickAskView({ onClose, onCaptureThenAsk, onVoicePending }: QuickAskProps) {
  const [question, setQuestion] = useState("");
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<AskResponse | null>(null);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const voice = useVoiceQuestion({
    setBusy,
    setError,
    setQuestion,
    showAnswer: setAnswer,
    onVoicePending: () => onVoicePending?.(),
  });

  useEffect(() => {
    field.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const ask = async () => {
    const text = question.trim();
    if (text === "" || busy) return;
    setBusy(true);
    setError(null);
    setAnswer(null);
    try {
      setAnswer(await invokeCommand<AskResponse>("ask_library", { question: text }));
    } catch (failure) {
      setError(userErrorText(failure, "Failed to get answer", "quick-ask"));
    }
    setBusy(false);
  };

  const idle = answer === null && error === null && !busy && question === "" && !voice.recording;

  return (
    <div className="relative flex h-full flex-col items-center" data-testid="quick-ask-view">
      {/* Opaque: what a see-through backdrop showed depended on what the
          window held before (without a compositor, the previous view's
          pixels), and this WebKit draws no backdrop blur. */}
      <div className="absolute inset-0 rounded-xl bg-slate-950" onClick={onClose} data-testid="quick-ask-backdrop" />
      <div data-shotharbor-drag-region className="relative z-10 flex h-8 w-full shrink-0 items-center justify-center pl-[5.75rem] pr-[5.75rem]">
        <span className="h-1 w-10 rounded-full bg-slate-400/40" />
      </div>
      <div className="relative z-10 mx-4 mt-2 flex w-[calc(100%-2rem)] animate-slide-in flex-col rounded-xl border hb-border-subtle bg-slate-800 shadow-2xl">
        <div className="flex items-center gap-2 border-b hb-border-subtle px-3 py-2.5">
          <Sparkles size={20} className="shrink-0 text-indigo-300" aria-hidden="true" />
          <input
            ref={field}
            type="text"
            value={question}
            disabled={busy || voice.recording}
            aria-label="Question"
            placeholder="Ask your library anything..."
            onChange={(event) => setQuestion(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") void ask();
            }}
            className="min-w-0 flex-1 bg-transparent text-[15px] outline-none placeholder:text-slate-500"
          />
          <button
            type="button"
            title={voice.noMicrophone ? NO_MICROPHONE_TEXT : "Hold to speak"}
            aria-label={voice.noMicrophone ? NO_MICROPHONE_TEXT : "Hold to speak"}
            aria-disabled={voice.noMicrophone}
            aria-pressed={voice.recording}
            data-testid="mic-button"
            onMouseDown={() => void voice.press()}
            onMouseUp={() => void voice.release()}
            onMouseLeave={() => void voice.release()}
            className={`rounded-lg p-2 ${voice.recording ? "animate-pulse bg-red-500/25 text-red-300" : voice.noMicrophone ? "cursor-not-allowed opacity-50 hb-text-muted" : "hb-btn-ghost hb-text-secondary"}`}
          >
            {voice.recording ? <Mic size={16} aria-hidden="true" /> : <MicOff size={16} aria-hidden="true" />}
          </button>
          <button type="button" title="Capture screen, then ask" aria-label="Capture screen, then ask" onClick={onCaptureThenAsk} className="hb-btn-ghost rounded-lg p-2 hb-text-secondary">
            <Camera size={16} aria-hidden="true" />
          </button>
          <button
            type="button"
            aria-label="Ask"
            disabled={question.trim() === "" || busy}
            onClick={() => void ask()}
            className="hb-btn-accent rounded-lg p-2 disabled:opacity-40"
          >
            {busy ? <Spinner /> : <Search size={16} aria-hidden="true" />}
          </button>
        </div>
        {voice.statusLine && (
          <p data-testid="voice-status" className={`border-b hb-border-subtle px-3 py-1.5 text-xs ${voice.warn ? "text-amber-300" : "hb-text-secondary"}`}>
            {voice.statusLine}
          </p>
        )}
        <div className="max-h-[20rem] overflow-y-auto px-3 py-3" data-testid="quick-ask-body">
          {idle && (
            <div>
              <h2 className="mb-1.5 text-[11px] font-semibold uppercase tracking-wide hb-text-muted">Try asking</h2>
              <div className="flex flex-wrap gap-1.5">
                {SUGGESTIONS.map((text) => (
                  <button
                    key={text}
                    type="button"
                    onClick={() => {
                      setQuestion(text);
                      field.current?.focus();
                    }}
                    className="hb-glass-nested px-2.5 py-1 text-xs hover:border-indigo-400/50"
                  >
                    {text}
                  </button>
                ))}
              </div>
            </div>
          )}
          {busy && (
            <p className="flex items-center gap-2 text-sm hb-text-secondary">
              <Spinner size={16} className="text-indigo-300" />
              Searching your library...
            </p>
          )}
          {error && <p className="text-sm" style={{ color: "var(--hb-error)" }}>{error}</p>}
          {answer && (
            <div>
              <p data-testid="answer" className="whitespace-pre-wrap text-[13.5px] leading-relaxed">{answer.answer}</p>
              {answer.sources.length > 0 && (
                <div className="mt-3">
                  <h3 className="mb-1 text-[11px] font-semibold uppercase tracking-wide hb-text-muted">Sources</h3>
                  <ul data-testid="sources">
                    {answer.sources.slice(0, 3).map((source) => (
                      <li key={source.id}>
                        <button
                          type="button"
                          onClick={() => invokeCommand("open_item", { itemId: source.id }).catch(() => undefined)}
                          className="hb-row-hover flex w-full items-center gap-2 rounded-md px-1.5 py-1 text-left"
                        >
                          <span className="min-w-0 flex-1 truncate text-[12.5px]">{source.title}</span>
                          <span className="text-[11px] hb-text-muted">{source.type}</span>
                          <ExternalLink size={14} className="hb-text-muted" aria-hidden="true" />
                        </button>
                      </li>
                    ))}
                  </ul>
                </div>
              )}
              <button
                type="button"
                onClick={() => {
                  setAnswer(null);
                  setQuestion("");
                  field.current?.focus();
                }}
                className="mt-3 text-xs hover:underline"
                style={{ color: "var(--hb-accent-hover)" }}
              >
                Ask another question
              </button>
            </div>
          )}
        </div>
      </div>
      <p className="relative z-10 mt-3 flex items-center gap-3 text-[11px] hb-text-muted">
        <span><span className="hb-kbd">Enter</span> to ask</span>
        <span><span className="hb-kbd">Esc</span> to close</span>
        <span data-testid="mic-hint">{voice.noMicrophone ? NO_MICROPHONE_TEXT : "Hold mic to speak"}</span>
      </p>
    </div>
  );
}
