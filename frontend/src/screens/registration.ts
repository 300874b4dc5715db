// The registration form's checks, made before anything is sent to the core.

export interface RegistrationForm {
  regName: string;
  regEmail: string;
  regPassword: string;
  regRepeat: string;
  consent: boolean;
  referral: string;
}

export const MIN_USERNAME_LENGTH = 3;
export const MIN_PASSWORD_LENGTH = 8;
export const REFERRAL_CODE_LENGTH = 8;

/** Length in characters, not in UTF-16 units. */
const lengthOf = (text: string): number => Array.from(text).length;

/** The first rule the form breaks, in the order the user is told about them; "" when none. */
export function registrationError(form: RegistrationForm): string {
  if (!form.regName.trim()) return "Введи имя пользователя";
  if (lengthOf(form.regName) < MIN_USERNAME_LENGTH) return "Имя пользователя — минимум 3 символа";
  if (/\s/.test(form.regName)) return "Имя пользователя не должно содержать пробелы";
  if (!form.regEmail.includes("@")) return "Введи корректный e-mail";
  if (lengthOf(form.regPassword) < MIN_PASSWORD_LENGTH) return "Пароль — минимум 8 символов";
  if (form.regPassword !== form.regRepeat) return "Пароли не совпадают";
  if (!form.consent) return "Необходимо принять политику конфиденциальности";
  if (form.referral !== "" && lengthOf(form.referral) !== REFERRAL_CODE_LENGTH) return "Реферальный код — 8 символов";
  return "";
}
