import { useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { LogoMark } from "../components/LogoMark";
import { useBridge } from "../state/context";
import { ErrorLine } from "./ErrorLine";
import "./LoginScreen.css";
import "./SettingsScreen.css";

export interface SettingsScreenProps {
  serverURL: string;
  /** The address was saved with SaveConfig; the root signs in again or shows the login. */
  onSaved(serverURL: string): Promise<void>;
}

const HWID_SHOWN_CHARS = 16;

/** The address as saved: trimmed, with one trailing "/" removed. */
export function normaliseServerURL(typed: string): string {
  return typed.trim().replace(/\/$/, "");
}

export function SettingsScreen({ serverURL, onSaved }: SettingsScreenProps) {
  const { call } = useBridge();
  const [address, setAddress] = useState(serverURL);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [hwid, setHwid] = useState("");
  const askedHwid = useRef(false);

  useEffect(() => {
    if (askedHwid.current) return;
    askedHwid.current = true;
    call("GetHWID").then(
      (id) => setHwid(typeof id === "string" ? id : ""),
      () => {},
    );
  }, [call]);

  async function save(): Promise<void> {
    if (saving) return;
    const value = normaliseServerURL(address);
    if (!value) {
      setError("Введи URL сервера");
      return;
    }
    setSaving(true);
    setError("");
    try {
      await call("SaveConfig", value);
      await onSaved(value);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="settings-screen">
      <div className="settings-content">
        <span className="pop-in">
          <LogoMark size={56} />
        </span>
        <h1>Настройка сервера</h1>
        <p className="lead">Адрес твоего torvik.lan сервера</p>
        <div className="settings-card card">
          <label className="label" htmlFor="server-url">
            URL сервера
          </label>
          <input
            id="server-url"
            className="field mono"
            placeholder="https://lan.example.com"
            value={address}
            onChange={(e) => setAddress(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void save();
              }
            }}
          />
          <ErrorLine text={error} />
          <button type="button" className="btn-secondary wide" disabled={saving} onClick={() => void save()}>
            {saving ? "Подключаемся…" : "Сохранить и продолжить"}
          </button>
        </div>
        {hwid ? (
          <span className="hwid" title={hwid}>
            {`HWID: ${Array.from(hwid).slice(0, HWID_SHOWN_CHARS).join("")}…`}
          </span>
        ) : null}
      </div>
    </div>
  );
}
