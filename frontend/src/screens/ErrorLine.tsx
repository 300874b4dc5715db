/** A form's one error line, in the danger colour; absent while there is no error. */
export function ErrorLine({ text }: { text: string }) {
  return text ? (
    <p className="error-line" role="alert">
      {text}
    </p>
  ) : null;
}
